// What the launcher makes before the run and reads after it: the
// interposer's place, the --out and --state folders, its private folder with
// the shared counters, and the summary. Each step that fails says why on
// standard error and gives the launcher's exit status; 0 when it went well.
#pragma once

#include <string>

#include "options.h"
#include "private_folder.h"
#include "session.h"

namespace vx3260emu::launcher {

// The interposer to preload: the one given, or the one found beside us.
int find_interposer(Options& o);

// --out: the folder exists and its commands.log is empty.
int prepare_out(Settings& s);

// --state: the folder exists, and what it keeps is a controller this run can
// model (the kept panel when no --panel was given).
int prepare_state(Options& o);

// Private folder: the stand-in lsscsi, its listing, the stand-in for the
// folder of SCSI generic nodes and the file of the shared counters.
int make_private_folder(Options& o, PrivateFolder& folder);

// The shared counters in `path`, mapped (a fresh file stamped); null when
// they cannot be, said on standard error.
SharedStats* map_run_stats(const std::string& path);

// Temporary files of this run that a killed program left in `dir`.
void sweep_parts(const Settings& s, const std::string& dir);

// The summary on standard error and in DIR/summary.txt.
void summary(const SharedStats& stats, const Settings& s);

} // namespace vx3260emu::launcher
