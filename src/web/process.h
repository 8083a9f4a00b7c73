// The browser's processes: started in a process group of their own, with
// one end of a socket pair as the debugging pipe; measured over the whole
// process tree; ended all together.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::web {

// The program to run: `executable` as given when it has a slash, else looked
// up on PATH ("chromium" when empty). One line naming the package when it
// is not there.
Result<std::string> find_browser(const std::string& executable);

class BrowserProcess {
  public:
    // Runs `program` with `args` (argv[1]...) and our environment plus `env`
    // ("NAME=value", replacing ours of that name), its standard input, output
    // and error on /dev/null, no signal blocked, in a new process group, with
    // `child_end` as its fd 3 and fd 4.
    static Result<BrowserProcess> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, int child_end);
    BrowserProcess() = default;
    BrowserProcess(BrowserProcess&& other) noexcept;
    BrowserProcess& operator=(BrowserProcess&& other) noexcept;
    ~BrowserProcess() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    // False once the main process has ended (it is not reaped here).
    bool running() const;
    // Waits until the main process ends or the deadline; true when it has.
    bool wait_exit(std::chrono::steady_clock::time_point deadline) const;
    // Kills what is left of the process group and reaps the main process.
    void kill_and_reap();

  private:
    pid_t pid_ = -1;
    unique_fd pidfd_; // readable once the process has ended
};

// Proportional set size (resident when the kernel has no smaps_rollup) of
// `root` and every process descended from it, in bytes.
std::size_t tree_resident_bytes(pid_t root);

} // namespace vx3260::web
