// docs/commands.md names every address the program answers: each command of the synthesis
// command table, the scheduler's commands, the clock's core commands, and every address of the
// control namespaces ("/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/") written in the
// sources, replies and notifications included. A command added or renamed without its entry in
// the reference fails here, by name.
//
// The tables are asked directly; the control handlers compare addresses in if-chains written in
// several components, so their addresses are read from the sources' string literals (comments
// left out), which finds a new branch wherever it is added.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ClockCoreCommands.h"
#include "synth/server/ServerCommands.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = AL_SOURCE_DIR;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isAddressChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '.' || c == ':' || c == '-';
}

// Whether `text` holds `address` as a whole token: "/n_set" is not found in "/n_setn", nor
// "/auralith/notify" in "/auralith/notify.reply".
bool mentions(const std::string& text, const std::string& address) {
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
        const size_t end = at + address.size();
        const bool startsToken = at == 0 || !isAddressChar(text[at - 1]);
        const bool endsToken = end == text.size() || !isAddressChar(text[end]);
        if (startsToken && endsToken) return true;
    }
    return false;
}

// The contents of every string literal of C++ source text, comments and character literals
// passed over. Raw strings are not used for addresses and are read like plain ones.
std::vector<std::string> stringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    size_t i = 0;
    const size_t n = source.size();
    while (i < n) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (source[i] == '"' || source[i] == '\'') {
            const char quote = source[i++];
            std::string text;
            while (i < n && source[i] != quote) {
                if (source[i] == '\\' && i + 1 < n) text += source[i++];
                text += source[i++];
            }
            ++i;
            if (quote == '"') literals.push_back(text);
        } else {
            ++i;
        }
    }
    return literals;
}

// Every whole address of the control namespaces (and of the scheduler) written in the sources.
// Prefixes ("/midi/"), printf patterns ("/clock/%s") and "..." are not addresses; a literal
// holding a whole encoded message ("/auralith/debug\0,s\0") is read up to its first escape.
std::set<std::string> controlAddressesInSources() {
    static constexpr std::string_view kPrefixes[] = {"/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/",
                                                     "/sched"};
    std::set<std::string> found;
    for (const char* folder : {"src", "auralith-midi", "auralith-gamepad", "auralith-osc-net"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            for (std::string literal : stringLiterals(readText(entry.path()))) {
                literal = literal.substr(0, literal.find('\\'));
                bool inNamespace = false;
                for (std::string_view prefix : kPrefixes) inNamespace = inNamespace || literal.starts_with(prefix);
                if (!inNamespace || literal.ends_with("/") || literal.find('%') != std::string::npos ||
                    literal.find("...") != std::string::npos)
                    continue;
                found.insert(literal);
            }
        }
    }
    return found;
}

std::string missingFrom(const std::string& reference, const std::set<std::string>& addresses) {
    std::string missing;
    for (const std::string& address : addresses) {
        if (!mentions(reference, address)) missing += "  " + address + "\n";
    }
    return missing;
}

class CommandReference : public testing::Test {
protected:
    const std::string reference = readText(kSourceDir / "docs" / "commands.md");
};

TEST_F(CommandReference, NamesEveryCommandOfTheSynthesisTableAndEveryClockCommand) {
    ASSERT_FALSE(reference.empty()) << "docs/commands.md is missing";
    std::set<std::string> commands;
    for (const ServerCommand& command : kServerCommands) {
        if (command.handler != nullptr) commands.insert(std::string("/") + command.name);
    }
    ASSERT_GE(commands.size(), 60u) << "the command table was read";
    for (std::string_view command : clockCoreCommands()) commands.insert("/clock/" + std::string(command));
    EXPECT_EQ(missingFrom(reference, commands), "") << "commands missing from docs/commands.md";
}

TEST_F(CommandReference, NamesEveryControlAddressTheSourcesAnswerOrSend) {
    const std::set<std::string> addresses = controlAddressesInSources();
    // One known command of each namespace, so that a scan that reads nothing cannot pass.
    for (const char* known : {"/auralith/record/start", "/clock/visibility", "/midi/out/note_on", "/gamepad/enable",
                              "/osc/send", "/sched/flush"})
        ASSERT_TRUE(addresses.contains(known)) << known << " was not found in the sources";
    EXPECT_EQ(missingFrom(reference, addresses), "") << "addresses missing from docs/commands.md";
}

// The scan takes literals, not comments, and the reference check takes whole addresses only.
TEST(CommandReferenceScan, ReadsLiteralsOutsideCommentsAndMatchesWholeAddresses) {
    const std::string source = R"(
        // "/midi/commented"
        /* "/midi/blocked" */
        if (a == "/midi/real" && c == '"') f("/osc/escaped \"q\"");
    )";
    EXPECT_EQ(stringLiterals(source), (std::vector<std::string>{"/midi/real", "/osc/escaped \\\"q\\\""}));

    const std::string text = "`/n_setn` and `/auralith/notify.reply`, `/s_new`.";
    EXPECT_FALSE(mentions(text, "/n_set"));
    EXPECT_FALSE(mentions(text, "/auralith/notify"));
    EXPECT_TRUE(mentions(text, "/n_setn"));
    EXPECT_TRUE(mentions(text, "/s_new"));
}

}  // namespace
