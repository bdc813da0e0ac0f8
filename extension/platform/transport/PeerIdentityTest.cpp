#include "platform/transport/PeerIdentity.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

namespace varnel {
namespace {

TEST(PeerIdentityTest, AcceptDecisionTable) {
    const std::string app = "/usr/lib/varnel/Varnel.app/Contents/MacOS/Varnel";
    const std::string ctl = "/usr/bin/varnelctl";
    const ClientRequirement anyUser{{app, ctl}, std::nullopt};
    const ClientRequirement someUsers{{app, ctl}, std::vector<uint32_t>{0, 1000}};
    const ClientRequirement noUsers{{app}, std::vector<uint32_t>{}};
    auto peer = [](std::optional<std::string> exe, uint32_t uid) {
        return PeerCredentials{42, uid, uid, std::move(exe), true};
    };
    struct Case {
        const char* name;
        PeerCredentials peer;
        const ClientRequirement& requirement;
        bool allowed;
    };
    const Case cases[] = {
        {"allowed path, no uid list", peer(app, 501), anyUser, true},
        {"second allowed path", peer(ctl, 501), anyUser, true},
        {"other path", peer("/usr/bin/python3", 501), anyUser, false},
        {"path prefix of an allowed one", peer("/usr/bin/varnel", 501), anyUser, false},
        {"replaced executable", peer(ctl + " (deleted)", 501), anyUser, false},
        {"unreadable executable", peer(std::nullopt, 0), anyUser, false},
        {"allowed path, uid listed", peer(app, 1000), someUsers, true},
        {"allowed path, uid not listed", peer(app, 501), someUsers, false},
        {"other path, uid listed", peer("/bin/sh", 0), someUsers, false},
        {"empty uid list admits no one", peer(app, 0), noUsers, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowedClient(c.peer, c.requirement), c.allowed) << c.name;
    }
}

InfoDictionary requirementPlist(plist_t executables, plist_t userIDs) {
    plist_t root = plist_new_dict();
    plist_t requirement = plist_new_dict();
    if (executables != nullptr) {
        plist_dict_set_item(requirement, "Executables", executables);
    }
    if (userIDs != nullptr) {
        plist_dict_set_item(requirement, "UserIDs", userIDs);
    }
    plist_dict_set_item(root, "VarnelClientRequirement", requirement);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    auto info = InfoDictionary::fromData(std::string(xml, length));
    std::free(xml);
    plist_free(root);
    return info.value_or(InfoDictionary());
}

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

    const auto withoutIds = ClientRequirement::fromInfoDictionary(
        requirementPlist(array({plist_new_string("/a")}), nullptr));
    ASSERT_TRUE(withoutIds.has_value());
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
        {"no dictionary at all", InfoDictionary()},
    };
    for (const auto& c : unreadable) {
        EXPECT_FALSE(ClientRequirement::fromInfoDictionary(c.info).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace varnel
