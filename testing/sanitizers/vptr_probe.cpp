// Calls a member function through a pointer to an object of another polymorphic type, which the
// undefined-behaviour sanitizer reports as an invalid vptr. `outside` uses types named like
// WebKit's JavaScript engine (the suppressions file lets that through, as it must for the real
// engine); `ours` uses types of our own, which must still abort the program.
//
//   zelk_vptr_probe outside|ours
#include <cstdio>
#include <cstring>

// Two unrelated polymorphic types, declared alike in both namespaces.
#define ZELK_PROBE_TYPES                        \
  struct Cell {                                 \
    virtual ~Cell() = default;                  \
    virtual int kind() const { return 1; }      \
  };                                            \
  struct Other {                                \
    virtual ~Other() = default;                 \
    virtual int size() const { return 2; }      \
  };

namespace JSC {
ZELK_PROBE_TYPES
}  // namespace JSC

namespace zelk_probe {
ZELK_PROBE_TYPES
}  // namespace zelk_probe

template <class Cell, class Other>
int call_through_the_wrong_type() {
  Other other;
  void* raw = &other;
  // The sanitizer checks the dynamic type before the call.
  return static_cast<Cell*>(raw)->kind();
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int result = 0;
  if (std::strcmp(argv[1], "outside") == 0) result = call_through_the_wrong_type<JSC::Cell, JSC::Other>();
  else if (std::strcmp(argv[1], "ours") == 0) result = call_through_the_wrong_type<zelk_probe::Cell, zelk_probe::Other>();
  else return 2;
  std::printf("survived %d\n", result);
  return 0;
}
