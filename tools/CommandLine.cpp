#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tools {

namespace {

// CLI11 prints the description before the usage line; a person reads the usage first.
class Formatter : public CLI::Formatter {
public:
    explicit Formatter(std::string usage) : m_usage(std::move(usage)) {}
    std::string make_usage(const CLI::App* app, std::string) const override {
        return m_usage + "\n\n" + app->get_description() + "\n";
    }
    std::string make_description(const CLI::App*) const override { return std::string(); }

private:
    std::string m_usage;
};

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

void setUpApp(CLI::App& app, const std::string& usage, const std::string& description,
              const std::string& footer) {
    auto formatter = std::make_shared<Formatter>(usage);
    formatter->column_width(23);
    app.formatter(formatter);
    app.description(description);
    app.footer(footer);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag();
}

CLI::Validator wholeNumber(long lo, long hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) {
            char* end = nullptr;
            errno = 0;
            const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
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

void addFaultOptions(CLI::App& app, SimFaults& f, const std::string& group) {
    app.add_option("--drop-rate", f.dropRate, "a reply is lost (time-out; the allocation starts over)")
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

Parsed parseCommandLine(CLI::App& app, int argc, char** argv, const std::string& program,
                        const std::string& helpGroup, std::string& text) {
    const std::string version = program + " " + CAN_TULK_VERSION;
    app.set_version_flag("--version", version, "the program's name and version")->group(helpGroup);
    app.set_help_flag("-h,--help", "this text")->group(helpGroup);
    try {
        app.parse(argc, argv);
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

bool commandLineEnds(Parsed parsed, const std::string& text, const char* program, int& status) {
    switch (parsed) {
        case Parsed::Help:
            std::fputs(text.c_str(), stdout);
            status = 0;
            return true;
        case Parsed::Wrong:
            std::fprintf(stderr, "%s: %s\n", program, text.c_str());
            status = 2;
            return true;
        case Parsed::Run:
            break;
    }
    return false;
}

}  // namespace tools
