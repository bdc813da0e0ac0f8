/*
 * Tests the accept decision, the reading of a requirement from settings, and the resolving of
 * executable links. The first test runs a table of peers against fixed requirements built directly
 * as aggregates. The second builds property lists with libplist, turns them into XML and parses
 * them back with InfoDictionary::fromData before reading them. The third makes a real file and a
 * symlink to it in a temporary directory.
 */
#include "platform/transport/PeerIdentity.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varnel {
namespace {

TEST(PeerIdentityTest, AcceptDecisionTable) {
    const std::string app = "/usr/lib/varnel/Varnel.app/Contents/MacOS/Varnel";
    const std::string ctl = "/usr/bin/varnelctl";
    // With the service at uid 0, root and the service's own user coincide; the row with serviceUid
    // 501 tests the own-user rule on its own.
    constexpr uint32_t kService = 0;  // the extension runs as root
    constexpr uint32_t kVarnelGroup = 990;
    // Aggregate order: executables, userIDs, groupIDs, unknownGroups.
    const ClientRequirement rootOnly{{app, ctl}, std::nullopt, {}, {}};
    const ClientRequirement someUsers{{app, ctl}, std::vector<uint32_t>{1000}, {}, {}};
    // An engaged but empty uid list differs from an absent one: it admits only root and the
    // service's user, and this requirement allows only app.
    const ClientRequirement noUsers{{app}, std::vector<uint32_t>{}, {}, {}};
    const ClientRequirement group{{app, ctl}, std::nullopt, {kVarnelGroup}, {}};
    auto peer = [](std::optional<std::string> exe, uint32_t uid,
                   std::vector<uint32_t> groups = {}) {
        PeerCredentials credentials;
        credentials.pid = 42;
        // uid and gid are set equal, so the primary group matches no group list unless overridden,
        // as in the "primary group member" row.
        credentials.uid = credentials.gid = uid;
        credentials.executablePath = std::move(exe);
        credentials.groups = std::move(groups);
        return credentials;
    };
    struct Case {
        const char* name;
        PeerCredentials peer;
        // A reference into the requirements above, which outlive the array.
        const ClientRequirement& requirement;
        uint32_t serviceUid;
        bool allowed;
    };
    const Case cases[] = {
        {"root, allowed path, no user keys", peer(app, 0), rootOnly, kService, true},
        {"second allowed path", peer(ctl, 0), rootOnly, kService, true},
        {"an ordinary user without user keys", peer(app, 501), rootOnly, kService, false},
        {"the service's own user", peer(app, 501), rootOnly, 501, true},
        {"other path", peer("/usr/bin/python3", 0), rootOnly, kService, false},
        {"path prefix of an allowed one", peer("/usr/bin/varnel", 0), rootOnly, kService, false},
        {"executable replaced while it ran", peer(ctl + " (deleted)", 0), rootOnly, kService, true},
        {"other executable replaced while it ran", peer("/bin/sh (deleted)", 0), rootOnly, kService,
         false},
        {"unreadable executable", peer(std::nullopt, 0), rootOnly, kService, false},
        {"relative path", peer("usr/bin/varnelctl", 0), rootOnly, kService, false},
        {"allowed path, uid listed", peer(app, 1000), someUsers, kService, true},
        {"allowed path, uid not listed", peer(app, 501), someUsers, kService, false},
        {"other path, uid listed", peer("/bin/sh", 1000), someUsers, kService, false},
        {"root though the uid list is empty", peer(app, 0), noUsers, kService, true},
        {"empty uid list admits no other user", peer(app, 1000), noUsers, kService, false},
        {"supplementary group member", peer(app, 1000, {100, kVarnelGroup}), group, kService, true},
        {"primary group member",
         [&] {
             auto member = peer(app, 1000);
             member.gid = kVarnelGroup;
             return member;
         }(),
         group, kService, true},
        {"not a member", peer(app, 1000, {100, 27}), group, kService, false},
        {"member with another program", peer("/bin/sh", 1000, {kVarnelGroup}), group, kService,
         false},
    };
    for (const auto& c : cases) {
        // The row name is streamed into the failure message, so a failing row is identified.
        EXPECT_EQ(isAllowedClient(c.peer, c.requirement, c.serviceUid), c.allowed) << c.name;
    }
}

// A null argument leaves that key out, which is how the "missing" cases are built; the items set
// here become owned by their dictionaries and are freed with root by plist_free.
InfoDictionary requirementPlist(plist_t executables, plist_t userIDs, plist_t groups = nullptr) {
    plist_t root = plist_new_dict();
    plist_t requirement = plist_new_dict();
    if (executables != nullptr) {
        plist_dict_set_item(requirement, "Executables", executables);
    }
    if (userIDs != nullptr) {
        plist_dict_set_item(requirement, "UserIDs", userIDs);
    }
    if (groups != nullptr) {
        plist_dict_set_item(requirement, "Groups", groups);
    }
    plist_dict_set_item(root, "VarnelClientRequirement", requirement);
    char* xml = nullptr;
    uint32_t length = 0;
    // plist_to_xml allocates the XML text, which is freed with free once it has been parsed.
    plist_to_xml(root, &xml, &length);
    auto info = InfoDictionary::fromData(std::string(xml, length));
    std::free(xml);
    plist_free(root);
    // A failed parse gives an empty InfoDictionary, which fromInfoDictionary rejects, as the "no
    // dictionary at all" row shows.
    return info.value_or(InfoDictionary());
}

// Each item appended becomes owned by the new array.
plist_t array(std::initializer_list<plist_t> items) {
    plist_t result = plist_new_array();
    for (plist_t item : items) {
        plist_array_append_item(result, item);
    }
    return result;
}

TEST(PeerIdentityTest, RequirementFromInfoDictionary) {
    const auto full = ClientRequirement::fromInfoDictionary(requirementPlist(
        array({plist_new_string("/a")}), array({plist_new_uint(0), plist_new_uint(1000)})));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->executables, std::vector<std::string>{"/a"});
    EXPECT_EQ(full->userIDs, (std::vector<uint32_t>{0, 1000}));

    // Groups resolve to their ids; a name that names no group is kept apart.
    const auto lookup = [](const std::string& name) -> std::optional<uint32_t> {
        return name == "varnel" ? std::optional<uint32_t>(990) : std::nullopt;
    };
    const auto grouped = ClientRequirement::fromInfoDictionary(
        requirementPlist(array({plist_new_string("/a")}), nullptr,
                         array({plist_new_string("varnel"), plist_new_string("nosuchgroup")})),
        lookup);
    ASSERT_TRUE(grouped.has_value());
    EXPECT_EQ(grouped->groupIDs, std::vector<uint32_t>{990});
    EXPECT_EQ(grouped->unknownGroups, std::vector<std::string>{"nosuchgroup"});

    const auto withoutIds = ClientRequirement::fromInfoDictionary(
        requirementPlist(array({plist_new_string("/a")}), nullptr));
    ASSERT_TRUE(withoutIds.has_value());
    // No UserIDs key gives an absent list, not an empty one.
    EXPECT_FALSE(withoutIds->userIDs.has_value());

    struct Case {
        const char* name;
        InfoDictionary info;
    };
    const Case unreadable[] = {
        {"no Executables", requirementPlist(nullptr, nullptr)},
        {"Executables not texts", requirementPlist(array({plist_new_uint(1)}), nullptr)},
        {"UserIDs not integers",
         requirementPlist(array({plist_new_string("/a")}), array({plist_new_string("0")}))},
        {"UserIDs not an array",
         requirementPlist(array({plist_new_string("/a")}), plist_new_uint(0))},
        {"uid out of range",
         requirementPlist(array({plist_new_string("/a")}), array({plist_new_uint(4294967295u)}))},
        {"Groups not texts",
         requirementPlist(array({plist_new_string("/a")}), nullptr, array({plist_new_uint(0)}))},
        {"Groups not an array",
         requirementPlist(array({plist_new_string("/a")}), nullptr, plist_new_string("varnel"))},
        {"no dictionary at all", InfoDictionary()},
    };
    for (const auto& c : unreadable) {
        EXPECT_FALSE(ClientRequirement::fromInfoDictionary(c.info).has_value()) << c.name;
    }
}

// Executables entries are compared by their real paths: a link in the Info.plist admits the
// program it points to, as /proc/PID/exe names it.
TEST(PeerIdentityTest, ExecutablesAreResolvedToTheirRealPaths) {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/varnel-peer-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string program = dir + "/Varnel";
    const std::string link = dir + "/varnelctl";
    { std::ofstream(program) << "#!/bin/sh\n"; }
    ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
    const auto requirement = ClientRequirement::fromInfoDictionary(requirementPlist(
        array({plist_new_string(link.c_str()), plist_new_string("/not/installed/yet")}), nullptr));
    ASSERT_TRUE(requirement.has_value());
    EXPECT_EQ(requirement->executables, (std::vector<std::string>{program, "/not/installed/yet"}));
    PeerCredentials peer;
    // Only the path is set: uid 0 with serviceUid 0 passes the user rule, so the outcome rests on
    // the path match alone.
    peer.executablePath = program;
    EXPECT_TRUE(isAllowedClient(peer, *requirement, 0));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel
