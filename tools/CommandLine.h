// What the command lines of can_tulk_host and can_tulk_stations share, on CLI11: the help
// layout (usage line first, groups of options, notes at the end), the checks of numbers
// with messages that say what is wanted, the simulator's fault options, words that are no
// option named in the order given with the nearest option suggested, and one way to end a
// wrong command line (exit status 2).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "Stations.h"

namespace tools {

// An application whose --help starts with `usage`, then `description`, then the options
// by group, then `footer`. An option given twice keeps the last value, as command lines
// usually do (a script's defaults, then the caller's own).
void setUpApp(CLI::App& app, const std::string& usage, const std::string& description,
              const std::string& footer);

// "needs a whole number from LO to HI, not "TEXT"", checked before CLI11 converts it.
CLI::Validator wholeNumber(long lo, long hi);
// "needs a rate from 0 to 1, such as 0.1, not "TEXT"".
CLI::Validator rate();
// "needs one of A, B, not "TEXT"".
CLI::Validator oneOf(const std::vector<std::string>& words);

// --drop-rate, --truncate-rate, --wrong-station, --noise and --seed into `faults`.
void addFaultOptions(CLI::App& app, SimFaults& faults, const std::string& group);

enum class Parsed { Run, Help, Wrong };

// The project's version, which --version prints after the program's name.
std::string toolsVersion();

// Parses the command line, with -V, --version ("PROGRAM VERSION") and -h, --help listed
// last, in `helpGroup`. Help: the help or version text is in `text`. Wrong: the message is
// in `text`, ending with a pointer to --help; a word that is no option is named as given,
// in the order given, with the option it was probably meant to be ("unknown option
// --cycle, did you mean --cycles?").
Parsed parseCommandLine(CLI::App& app, int argc, char** argv, const std::string& program,
                        const std::string& helpGroup, std::string& text);

// After parsing: for Help prints the help on standard output and sets `status` to 0 (1,
// with a message on standard error, when it could not be written), for Wrong prints
// "PROGRAM: message" on standard error and sets it to 2; true for both, false for Run.
bool commandLineEnds(Parsed parsed, const std::string& text, const char* program, int& status);

// The option of `app` nearest to `word` ("--cycle" -> "--cycles", "--no-sandbx" ->
// "--no-sandbox"), or empty text when none is near enough to be meant.
std::string nearestOption(const CLI::App& app, const std::string& word);

}  // namespace tools
