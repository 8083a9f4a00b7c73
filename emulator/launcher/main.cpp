// vx3260-emu: runs a program against the emulated VX3260 controller.
#include <cstdio>
#include <cstring>
#include <string>

#include "child.h"
#include "exit_status.h"
#include "guarded_main.h"
#include "options.h"
#include "private_folder.h"
#include "program_start.h"
#include "run_folders.h"
#include "signals.h"

using namespace vx3260emu;
using namespace vx3260emu::launcher;

namespace {

// Printed verbatim with fputs(), so percent signs need no doubling. The raw string ends at the
// first closing parenthesis followed directly by a double quote, so the text must not contain that
// pair. It repeats values defined elsewhere, such as the exit statuses 2, 125 and 127 of
// exit_status.h and the 1600x1200 panel, 250 us and 40 MB/s of Config; change them together.
const char* const kHelp = R"(Usage: vx3260-emu [OPTIONS] -- PROGRAM [ARGS...]

Runs PROGRAM with a virtual VX3260 e-paper controller on a SCSI generic node.
The interposer libvx3260emu.so is preloaded; opens of the node give an
emulated descriptor, SG_IO requests on it go to the controller model.

Options:
  --panel WxH         panel size, each side 1..4096 (default 1600x1200)
  --node PATH         emulated node path (default /dev/sg0)
  --other-node PATH[=KIND]
                      one more emulated node that is not a controller
                      (repeatable). KIND: disk (default; "Generic" "Flash
                      Disk" "8.07"), reader ("Generic" "Card Reader" "1.00"),
                      lookalike ("VXSYS" "VX3260 LOADER" "0100"). It answers
                      TEST UNIT READY and INQUIRY (pages 00, 80, 83) and
                      refuses every other command (ILLEGAL REQUEST, ASC 20h);
                      requests to it are logged with the node named, vendor
                      blocks (FE ..) flagged and counted in the summary
  --listing TEXT      first line printed by the stand-in `lsscsi` (default: a
                      realistic `lsscsi -g` line with the node at column 64);
                      an empty TEXT prints nothing
  --no-lsscsi         the stand-in behaves like a missing command: nothing on
                      stdout, "lsscsi: not found" on stderr, exit status 127
  --signage FILE      opens of /tmp/slide_show_signage.xml for reading open
                      FILE instead; opens for writing fail with EROFS
  --out DIR           after every refresh write DIR/frame-NNNN.pgm (and .png),
                      numbered from 0001, or after the highest number of the
                      frames already in DIR; log every request to
                      DIR/commands.log (emptied first);
                      write the summary to DIR/summary.txt too. Pictures and
                      the summary go to a hidden temporary name first and are
                      renamed into place when whole
  --state DIR         keep the controller in DIR from run to run: its memory,
                      registers, flash, forced temperature and panel are
                      loaded from DIR/controller.state when the program first
                      opens the node and saved there (written beside, flushed,
                      renamed) when it closes the node's last descriptor or
                      exits, if anything changed. A missing DIR is made; a
                      missing or empty DIR is a new controller. Without
                      --panel the panel is the kept one's; a different
                      --panel, or a damaged state file, is a usage error (2)
  --realtime          sleep the modelled time of every request and refresh
  --temperature C     temperature sensor reading, 0..255 (default 25)
  --fault SPEC        inject a fault (repeatable), SPEC is one of
                        status@K[:op=0xNN][:status=0xNN][:sense=HEX]
                        refuse@K[:op=0xNN]
                        host@K[:op=0xNN][:code=0xNN]
                        unit-attention@K[:op=0xNN]
                        disconnect@K
                      K counts requests from 1, all of them, or only those of
                      opcode op (byte 6 of a vendor block, else byte 0).
                      status: the request completes with that SCSI status
                      (default 0x02) and moves no data; sense bytes default to
                      70 00 04 00 00 00 00 0A 00 00 00 00 44 00 00 00 00 00
                      (HARDWARE ERROR, internal target failure).
                      unit-attention: CHECK CONDITION, sense key 6 UNIT
                      ATTENTION, ASC 0x29 ASCQ 0x00 (power on, reset, or bus
                      device reset occurred), no data moved.
                      refuse: the ioctl fails with EIO.
                      host: the request completes with SCSI status 0 but the
                      link failed: host_status CODE (default 0x01
                      DID_NO_CONNECT), no data moved.
                      disconnect: every request after the K-th fails with ENODEV
                      (disconnect@0: from the first request on).
  --preload PATH      the interposer to use (default: libvx3260emu.so in
                      ../lib/<multiarch>/vx3260-emu, next to this program, or
                      in ../lib or ../lib/<multiarch>)
  --exec-wrapper CMD  run CMD -E LD_PRELOAD=PATH PROGRAM ARGS (CMD split at
                      blanks), e.g. 'qemu-aarch64 -L /usr/aarch64-linux-gnu'
                      with --preload naming the target's interposer; qemu-user
                      sets -E variables for the program only. The variable
                      names PRIVATE/preload/$LIB/libvx3260emu.so, so native
                      children of the program load the native interposer
  --help              this text

Before the run the launcher refuses a statically linked PROGRAM (or a script
run by one) and starts PROGRAM once with LD_TRACE_LOADED_OBJECTS=1: the
dynamic loader lists what it would load and exits without running it.
Without the interposer in that list the program is not run (exit status 125).
Under the emulator every other /dev/sgN and /dev/bsg node is refused (ENOENT),
and SG_IO on any descriptor that is not the emulated one fails with ENOTTY.
Opens of /sys/class/scsi_generic (opendir, open, openat) list exactly the
emulated nodes named /dev/sgN, so tools find them as on a real machine;
nothing else about folders is intercepted. DIR/commands.log also gets a line
when an emulated descriptor is opened and when it is closed.
The summary (requests per command, bytes each way, modelled transfer and
refresh time, frames) goes to standard error, also when PROGRAM is killed.
Exit status: PROGRAM's, 128+N when it was killed by signal N (SIGINT, SIGTERM,
SIGHUP and SIGQUIT are passed on to it), 2 for a usage error (an unusable
--state file included), 125 when the run cannot be set up, 127 when PROGRAM
cannot be started, 1 when the launcher itself fails unexpectedly. PROGRAM never outlives
the launcher (its parent-death signal is SIGKILL). Other signals that end the
launcher remove its private folder first; after a SIGKILL the next launcher
started with the same TMPDIR removes it.

The controller model (see the emulator's README.md for all of it):
  INQUIRY: vendor "VXSYS", product "VX3260 EPD CTRL", revision "0102", VPD
    pages 00, 80 (serial VX3260EMU0001) and 83; honours the allocation length.
  TEST UNIT READY: GOOD.
  Memory from address 0: image buffer at 0x00200000 (W x H bytes), update
    buffer after it on the next 64 KiB boundary; anything else out of range.
  Registers 0x18000000..0x1800FFFC (4-aligned), reset 0, read/write; read-only:
    0x18000000 = 0x00003260, 0x1800110C = 0x32600102.
  Temperature: reply byte 0 = temperature, byte 1 = 1 when forced; a forced
    value sticks for the rest of the run.
  Flash: 4 MiB NOR, erased 0xFF, programming ANDs; erase clears every
    0x20000 block from the one holding the address for ceil(length/0x20000)
    blocks (unaligned addresses erase their whole block); pages up to 0x8000.
  Waveform modes: 0 INIT clears to white 2000 ms; 1 DU 2 levels 260 ms;
    2 GC16 16 levels 450 ms; 3 GL16 16 levels 450 ms; 4 A2 2 levels 120 ms;
    5 DU4 4 levels 290 ms. Levels keep the top bits of each pixel.
  Malformed requests: CHECK CONDITION, fixed sense 70h, ILLEGAL REQUEST,
    ASC 20h (opcode), 24h (field, direction, length), 21h (out of range).
  Timing: 250 us per command plus 40 MB/s bus time; refresh as per mode.
)";

// The run, step by step; each step that fails has said why.
int run_launcher(int argc, char** argv) {
    vx3260::Result<Options> parsed = parse_options(argc, argv);
    if (!parsed) {
        // Before anything is made.
        std::fprintf(stderr, "vx3260-emu: %s\nTry 'vx3260-emu --help'.\n", parsed.error().c_str());
        return kUsage;
    }
    // A reference into parsed, not a copy: the steps below are all handed this one object, so what
    // one of them stores in it is there for the next. parsed has to stay alive until the function
    // returns.
    Options& o = *parsed;
    // Answered before any step that looks for the interposer or touches a folder, so the help is
    // available even where a run could not be set up. It goes to standard output, while usage
    // errors go to standard error.
    if (o.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // This and the following steps share one convention: 0 means go on, and any other value
    // becomes the launcher's exit status unchanged. A new step has to print its own reason before
    // it returns non-zero, because nothing is printed here.
    if (int rc = find_interposer(o); rc != 0)
        return rc;
    // Has to come before environment(), which builds the program's variables from the same
    // options: without --panel, the panel size is that of the kept state.
    if (int rc = prepare_state(o); rc != 0)
        return rc;
    // Runs after the state was accepted, so a run refused for its state returns above and leaves
    // the output folder as it was.
    if (int rc = prepare_out(o.s); rc != 0)
        return rc;
    // Lives in this stack frame, so its lifetime spans the load check, the whole run of the
    // program and the summary. Moving it into a narrower scope would end it while the program may
    // still need the folder.
    PrivateFolder folder;
    // Set before make_private_folder() is called, so a signal that arrives while the folder is
    // being made already finds the object through the global.
    g_folder = &folder;
    if (int rc = make_private_folder(o, folder); rc != 0)
        return rc;
    // Mapped before the program starts and read again by summary() after it has ended. The frame
    // counter must also be set before the start: if the highest picture already in the output
    // folder is frame-0012.pgm, 12 is added here and this run's first picture is number 13.
    SharedStats* stats = map_run_stats(o.s.stats_path);
    if (stats == nullptr)
        return kSetup;
    // Frames already in DIR stay: this run's are numbered after them.
    if (!o.s.out_dir.empty())
        stats_add(stats->frame_numbers, last_frame_number(o.s.out_dir));
    // Only describes the changes. exec_child() applies them after the fork, first env and then
    // unset, so the launcher's own environment stays as it is and a name in both lists ends up
    // unset.
    Run run = environment(o, folder.path());
    if (int rc = preload_links(o, folder, run); rc != 0)
        return rc;
    // Gets the same run that is started below, after preload_links() has had its turn, so the
    // command and variables checked are the ones used. A non-zero result returns before
    // run_to_end(), and the program is not started for real.
    if (int rc = load_check(o, run, folder); rc != 0)
        return rc;

    // Blocks until the program has ended. The empty capture name leaves the program's standard
    // output the same as the launcher's.
    const vx3260::Result<int> status = run_to_end(run, {});
    if (!status) {
        // An exec failure arrives here as text: the child writes errno to a pipe that a successful
        // exec would have closed, and ENOENT becomes "No such file or directory". argv[0] is the
        // name given to execvp(). No program ran, so the sweeps and the summary are skipped.
        std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                     status.error().c_str());
        return kNoProgram;
    }
    // Safe to do only now: run_to_end() has waited for the program, so it can no longer be writing
    // in these folders. Either name may be empty when its option was not given, and sweep_parts()
    // is called regardless.
    sweep_parts(o.s, o.s.out_dir);
    sweep_parts(o.s, o.s.state_dir);
    // Also reached when the program was killed, since run_to_end() reports that as a value and not
    // as an error.
    summary(*stats, o.s);
    // SIGTERM, for example, gives 128 + 15 = 143. A child that fails before its exec, say because
    // its launcher is gone, exits with kSetup, which would arrive as a plain 125.
    return *status;
}

} // namespace

// The value run_launcher() returns becomes the exit status of the process. The signal handlers set
// up here are not meant for the program: exec_child() calls default_signals() before anything else
// in the child.
int main(int argc, char** argv) {
    // Before anything is made: whatever ends the launcher from here on that
    // can run code removes its private folder.
    catch_signals();
    // Nothing thrown leaves here: one line, and the run failed.
    return vx3260::tool::guarded_main("vx3260-emu", [&] { return run_launcher(argc, argv); });
}
