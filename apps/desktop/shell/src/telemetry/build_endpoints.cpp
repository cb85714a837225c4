// The crash-report endpoints compiled into this build (CMake cache variables
// ZELK_CRASH_REPORT_DSN_DESKTOP and ZELK_CRASH_REPORT_DSN_DAEMON; empty when not set).
#include "telemetry/telemetry.hpp"

#ifndef ZELK_CRASH_REPORT_DSN_DESKTOP
#define ZELK_CRASH_REPORT_DSN_DESKTOP ""
#endif
#ifndef ZELK_CRASH_REPORT_DSN_DAEMON
#define ZELK_CRASH_REPORT_DSN_DAEMON ""
#endif

namespace zelk::desktop::telemetry {

const Endpoints& build_endpoints() {
  static const Endpoints endpoints{ZELK_CRASH_REPORT_DSN_DESKTOP, ZELK_CRASH_REPORT_DSN_DAEMON};
  return endpoints;
}

}  // namespace zelk::desktop::telemetry
