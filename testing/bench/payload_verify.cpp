// Verifies an installed payload as a launch would (every listed file hashed, the tree checked)
// and prints "ok <version> <daemon path>" or "refused <report> | <text>". The benchmark times it
// as a whole command against sha256sum over the same files.
#include <cstdio>

#include "core/errors/runtime_error.hpp"
#include "core/installed_files/installed_payload.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelk_payload_verify <payload root>\n");
    return 2;
  }
  auto verified = zelk::bridge::installed_files::verify_daemon_launch(argv[1]);
  if (!verified) {
    std::printf("refused %s | %s\n",
                zelk::bridge::runtime_error::report_fields(verified.error()).c_str(),
                verified.error().text().c_str());
    return 1;
  }
  std::printf("ok %s %s\n", verified->version().c_str(), verified->daemon_path().c_str());
  return 0;
}
