// The named temporary that SIGINT, SIGTERM and SIGHUP remove before they
// end the process, so that a stopped creation leaves nothing new beside the
// archive's name.
#pragma once

#include <signal.h>

#include <string>

namespace cairn {

// Installs, once, the handlers that remove the recorded temporary and then
// end the process as the signal would have. A signal ignored when they are
// installed (nohup) stays ignored.
void installStopHandlers();

// Records the temporary `name` (at most NAME_MAX bytes) in `dirFd` as the
// one a stop signal removes, until clearPendingRemoval. One at a time;
// `dirFd` must stay open meanwhile.
void setPendingRemoval(int dirFd, const std::string& name);
void clearPendingRemoval();

// Holds the stop signals on this thread while a temporary's name and the
// record of it change together.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace cairn
