/*
 * Prepares a CLI11 application, checks option values and turns the result of parsing into a text
 * and an exit status. setUpApp has to run before options are added, because CLI11 copies the
 * option defaults into each option as it is created. parseCommandLine then adds the help and
 * version flags, parses, and sorts the outcome into Run, Help or Wrong, and commandLineEnds prints
 * the text and sets the status for the last two. The validators share one convention: an empty
 * string accepts the value, and other text is the message that refuses it.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ExitStatus.h"

namespace tools {

namespace {

// CLI11 prints the description before the usage line; a person reads the usage first.
class Formatter : public CLI::Formatter {
public:
    explicit Formatter(std::string usage) : m_usage(std::move(usage)) {}
    // The description is appended here, below the usage line, and make_description returns nothing
    // so that it does not appear a second time at the top.
    std::string make_usage(const CLI::App* app, std::string) const override {
        return m_usage + "\n\n" + app->get_description() + "\n";
    }
    std::string make_description(const CLI::App*) const override { return std::string(); }

private:
    std::string m_usage;
};

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Counts the single-character insertions, deletions and replacements between two words, keeping
// one row of the table. After round i, row[j] is the distance from the first i characters of `a`
// to the first j of `b`. "--cycle" and "--cycles" are 1 apart.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's row[j - 1], which the loop overwrites before the replacement
        // case needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Every name an option answers to, with its dashes.
std::vector<std::string> optionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        // CLI11 hands out names without dashes; they are put back so that a name compares directly
        // with the word as typed.
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// CLI11 names the words it did not expect last one first; a person wants them as typed,
// and the option a misspelt one was meant to be.
std::string notExpected(const CLI::App& app, const std::vector<std::string>& words) {
    std::string given;
    for (const std::string& w : words) given += (given.empty() ? "" : " ") + w;
    for (const std::string& w : words) {
        // A lone "-" is treated as a plain argument. The first longer word starting with a dash
        // decides the message, even when plain words stand before it.
        if (w.size() < 2 || w[0] != '-') continue;
        const std::string near = nearestOption(app, w);
        // The value is cut off, so --cycle=5 is reported as --cycle.
        return "unknown option " + w.substr(0, w.find('=')) +
               (near.empty() ? "" : ", did you mean " + near + "?") +
               (words.size() > 1 ? " Not expected, in order: " + given : "");
    }
    return "unexpected argument" + std::string(words.size() > 1 ? "s " : " ") + given +
           ": every input is given with an option, such as --config FILE";
}

}  // namespace

void setUpApp(CLI::App& app, const std::string& usage, const std::string& description,
              const std::string& footer) {
    auto formatter = std::make_shared<Formatter>(usage);
    formatter->column_width(23);
    app.formatter(formatter);
    app.description(description);
    app.footer(footer);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Called without a name, this removes CLI11's built-in help flag; parseCommandLine adds it
    // again later, which puts it in the caller's group after the other options.
    app.set_help_flag();
}

CLI::Validator wholeNumber(long lo, long hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) {
            char* end = nullptr;
            // strtol reports an out-of-range number through errno and does not clear it on
            // success, so a value left by an earlier call would refuse a good number.
            errno = 0;
            const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
            // Empty text must be tested first: strtol was not called then and `end` is still null.
            // The `*end` test refuses trailing characters, as in "12x".
            if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
                return "needs a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ", not " + inQuotes(text);
            return std::string();
        },
        "", "whole number");
}

CLI::Validator rate() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const double v = text.empty() ? -1 : std::strtod(text.c_str(), &end);
            // Written as a negated range so that "nan", which strtod accepts, is refused: both
            // comparisons with it are false.
            if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1))
                return "needs a rate from 0 to 1, such as 0.1, not " + inQuotes(text);
            return std::string();
        },
        "", "rate");
}

CLI::Validator oneOf(const std::vector<std::string>& words) {
    return CLI::Validator(
        [words](std::string& text) {
            std::string list;
            for (const auto& w : words) {
                if (w == text) return std::string();
                list += (list.empty() ? "" : ", ") + w;
            }
            return "needs one of " + list + ", not " + inQuotes(text);
        },
        "", "word");
}

// The options write straight into the fields of `f`, so it has to live until parsing is over. A
// fault that is not given keeps the value `f` already had.
void addFaultOptions(CLI::App& app, SimFaults& f, const std::string& group) {
    app.add_option("--drop-rate", f.dropRate, "a reply is lost (a time-out); a lost allocation reply makes\n"
                   "the plug-in start the allocation over")
        ->type_name("P")->check(rate())->group(group);
    app.add_option("--truncate-rate", f.truncateRate, "a reply loses its last register (short reply)")
        ->type_name("P")->check(rate())->group(group);
    app.add_option("--wrong-station", f.wrongStation, "an allocation reply names the wrong station")
        ->type_name("P")->check(rate())->group(group);
    app.add_option("--noise", f.noise, "an unrelated frame arrives before a reply")
        ->type_name("P")->check(rate())->group(group);
    app.add_option("--seed", f.seed, "seed of the generator (default 1); same seed, same run")
        ->type_name("N")->check(wholeNumber(0, 0x7FFFFFFFL))->group(group);
}

std::string toolsVersion() { return CAN_TULK_VERSION; }

Parsed parseCommandLine(CLI::App& app, int argc, char** argv, const std::string& program,
                        const std::string& helpGroup, std::string& text) {
    const std::string version = program + " " + toolsVersion();
    app.set_version_flag("-V,--version", version, "the program's name and version")->group(helpGroup);
    app.set_help_flag("-h,--help", "this text")->group(helpGroup);
    // Lets unknown words through the parser instead of raising CLI11's own error, so that
    // notExpected can word the message.
    app.allow_extras();
    try {
        app.parse(argc, argv);
        if (!app.remaining().empty()) {
            text = notExpected(app, app.remaining()) + " (see --help)";
            return Parsed::Wrong;
        }
    } catch (const CLI::CallForHelp&) {
        text = app.help();
        return Parsed::Help;
    } catch (const CLI::CallForVersion&) {
        text = version + "\n";
        return Parsed::Help;
    } catch (const CLI::ParseError& e) {
        text = std::string(e.what()) + " (see --help)";
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

std::string nearestOption(const CLI::App& app, const std::string& word) {
    const std::string typed = word.substr(0, word.find('='));
    std::string best, prefixed;
    // A typo is an edit or two in a long name; a short one that far off is another word.
    size_t bestDistance = std::min<size_t>(2, typed.size() / 3) + 1;
    int prefixes = 0;
    for (const std::string& name : optionNames(app)) {
        // Catches abbreviations too far away for the edit limit: "--trunc" is 8 edits from
        // "--truncate-rate" but begins it. Words of three characters or fewer, such as "--t", are
        // too vague to count.
        if (name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0 && typed.size() > 3) {
            ++prefixes;
            prefixed = name;
        }
        const size_t d = editDistance(typed, name);
        // `bestDistance` starts one above the limit. "--cycle" has 7 characters, so the limit is
        // 2, the start is 3, and distances 0 to 2 can win. For "-x" the limit is 0. Among equally
        // near names the first one stays.
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    // A near spelling beats an abbreviation, and an abbreviation counts only when a single name
    // begins with it.
    if (!best.empty()) return best;
    return prefixes == 1 ? prefixed : std::string();
}

bool commandLineEnds(Parsed parsed, const std::string& text, const char* program, int& status) {
    switch (parsed) {
        case Parsed::Help:
            // A help or version that did not arrive is no success: `prog --help >/dev/full`.
            std::fputs(text.c_str(), stdout);
            // Output is buffered, so fputs can succeed and the failure show up only at the flush.
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
                status = kExitFailed;
            } else {
                status = kExitDone;
            }
            return true;
        case Parsed::Wrong:
            std::fprintf(stderr, "%s: %s\n", program, text.c_str());
            status = kExitUsage;
            return true;
        case Parsed::Run:
            break;
    }
    // For Run `status` is left untouched.
    return false;
}

}  // namespace tools
