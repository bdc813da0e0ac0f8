/*
 * Pins the contents and matching rules of the built-in tables: whole-text equality for both
 * process lists, with near misses that must fail, and the protocol table's entry count, sample
 * keywords and the exact set of numbers that have a name.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/BuiltinProcessLists.h"
#include "support/ProtocolNames.h"

namespace varnel {
namespace {

TEST(BuiltinProcessListsTest, MembershipIsWholeTextEquality) {
    // 66 is the number of literals in systemDaemonPaths, so adding or removing a daemon means
    // changing this count.
    EXPECT_EQ(systemDaemonPaths().size(), 66u);

    // Each differs from the listed "/usr/sbin/sshd" only by an extra character, capitals, a
    // trailing slash or being empty, so any match looser than equality would fail here.
    for (const char* path : {"/usr/sbin/sshd2", "/usr/sbin/SSHD", "/usr/sbin/sshd/", ""}) {
        EXPECT_FALSE(ignoredResponsiblePaths().contains(path)) << path;
    }

    for (const char* path :
         {"/usr/libexec/configd", "/usr/sbin/ocspd",
          "/System/Library/CoreServices/Software Update.app",
          "/System/Library/CoreServices/ClimateProxy.app",
          "/System/Library/Frameworks/Accounts.framework/Versions/A/Support/accountsd"}) {
        EXPECT_TRUE(systemDaemonPaths().contains(path)) << path;
    }
    // A parent directory, the executable inside the listed ClimateProxy.app, and Software Update
    // without its space all miss, showing that entries are neither prefixes nor normalised.
    for (const char* path : {"/usr/libexec/configd2", "/usr/libexec",
                             "/System/Library/CoreServices/ClimateProxy.app/Contents/MacOS/"
                             "ClimateProxy",
                             "/System/Library/CoreServices/SoftwareUpdate.app"}) {
        EXPECT_FALSE(systemDaemonPaths().contains(path)) << path;
    }
}

// The programs through which people run other programs, in the places distributions install
// them; never the programs they run.
TEST(BuiltinProcessListsTest, IgnoredResponsiblePathsNameShellsTerminalsAndLogins) {
    for (const char* path : {
             "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
             "/usr/sbin/sshd",
             "/usr/bin/bash",
             "/bin/bash",
             "/usr/bin/sh",
             "/bin/sh",
             "/usr/bin/dash",
             "/bin/dash",
             "/usr/bin/zsh",
             "/bin/zsh",
             "/usr/bin/fish",
             "/usr/bin/ksh93",
             "/bin/mksh",
             "/usr/bin/tcsh",
             "/bin/csh",
             "/usr/libexec/gnome-terminal-server",
             "/usr/bin/konsole",
             "/usr/bin/xterm",
             "/usr/bin/alacritty",
             "/usr/bin/kitty",
             "/usr/bin/foot",
             "/usr/bin/tilix",
             "/usr/bin/xfce4-terminal",
             "/usr/bin/wezterm-gui",
             "/usr/bin/tmux",
             "/usr/bin/screen",
             "/usr/bin/login",
             "/bin/login",
             "/usr/bin/su",
             "/bin/su",
             "/usr/bin/sudo",
             "/usr/sbin/sshd-session",
             "/usr/lib/openssh/sshd-session",
         }) {
        EXPECT_TRUE(ignoredResponsiblePaths().contains(path)) << path;
    }
    // Programs usually run from a shell must stay unlisted, and a bare name or other capitals of a
    // listed shell must not match.
    for (const char* path :
         {"/usr/bin/curl", "/usr/bin/python3", "/usr/bin/ssh", "/usr/bin/git", "/usr/bin/apt",
          "/usr/bin/env", "/usr/bin/bash/", "bash", "/usr/bin/Bash"}) {
        EXPECT_FALSE(ignoredResponsiblePaths().contains(path)) << path;
    }
}

TEST(ProtocolNamesTest, HoldsTheRegistryKeywordsWithTheirCapitals) {
    const auto& names = protocolNames();
    // 138 is the 144 numbers 0 to 143, less the seven in absentBelow144, plus 255.
    EXPECT_EQ(names.size(), 138u);
    const std::pair<int32_t, const char*> known[] = {
        {0, "HOPOPT"},
        {1, "ICMP"},
        {6, "TCP"},
        {17, "UDP"},
        {39, "TP++"},
        {49, "NA"},
        {58, "IPv6-ICMP"},
        {93, "AX.25"},
        {107, "A/N"},
        {124, "ISIS over IPv4"},
        {135, "Mobility Header"},
        {138, "manet"},
        {143, "Ethernet"},
        {255, "Reserved"},
    };
    for (const auto& [number, name] : known) {
        EXPECT_EQ(names[number], std::optional<std::string_view>(name)) << number;
    }
    const std::set<int32_t> absentBelow144 = {13, 53, 61, 63, 95, 114, 122};
    // The sweep from -1 to 300 also covers numbers outside the 256-slot array, which must give no
    // name.
    for (int32_t number = -1; number <= 300; ++number) {
        const bool present =
            (number >= 0 && number <= 143 && !absentBelow144.contains(number)) || number == 255;
        EXPECT_EQ(names[number].has_value(), present) << number;
    }
    // The int32_t extremes must also find no entry.
    EXPECT_FALSE(names[INT32_MIN].has_value());
    EXPECT_FALSE(names[INT32_MAX].has_value());
}

}  // namespace
}  // namespace varnel
