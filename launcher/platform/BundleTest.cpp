/*
 * Tests bundle discovery: bundlePathForExecutable against paths inside, outside and at the edge of
 * a bundle, and mainBundlePath's normalising of an override. mainBundleIdentifier is tested
 * against XML, binary, missing and malformed information dictionaries. Each identifier case writes
 * its Info.plist into a fresh temporary directory, so no case sees another's file.
 */
#include "launcher/platform/Bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "launcher/testing/TemporaryDirectory.h"

namespace varnel::launcher {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

constexpr char kFallback[] = "org.example.Fallback";

// Wraps a body in the standard XML property-list header and plist element.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Builds the binary form with libplist itself, next to an unrelated CFBundleIdentifier key, so the
// reader must pick the right key out of a binary dictionary.
std::string binaryPlistWithIdentifier(const char* identifier) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("org.example.Launcher"));
    plist_dict_set_item(dict, "VarnelMainBundleIdentifier", plist_new_string(identifier));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    std::string binary(data, length);
    plist_to_bin_free(data);
    plist_free(dict);
    return binary;
}

// In the "MacOS without Contents" case MacOS is kept, since both components must match; a bundle
// at the root reduces to "/".
TEST(BundleTest, FindsBundleAroundExecutable) {
    struct Case {
        const char* desc;
        const char* executable;
        const char* bundle;
    };
    const Case cases[] = {
        {"inside a bundle",
         "/usr/lib/varnel/Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app/Contents/"
         "MacOS/VarnelLauncher",
         "/usr/lib/varnel/Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app"},
        {"outside a bundle", "/usr/bin/VarnelLauncher", "/usr/bin"},
        {"MacOS without Contents", "/opt/x/MacOS/VarnelLauncher", "/opt/x/MacOS"},
        {"bundle at the root", "/Contents/MacOS/VarnelLauncher", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(bundlePathForExecutable(c.executable), c.bundle);
    }
}

TEST(BundleTest, OverridingBundleIsMadeAbsoluteAndNormal) {
    // Relative overrides resolve against the process's working directory, which is read here
    // before the calls.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* desc;
        std::string overrideDir;
        std::string expected;
    };
    // None of these directories need exist, because absolute and lexically_normal work on the path
    // text alone.
    const Case cases[] = {
        {"absolute", "/a/L.app", "/a/L.app"},
        {"trailing slash", "/a/L.app/", "/a/L.app"},
        {"dot-dot", "/a/b/../L.app", "/a/L.app"},
        {"relative", "x/L.app", cwd + "/x/L.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(mainBundlePath(c.overrideDir), c.expected);
    }
}

TEST(BundleTest, ReadsMainBundleIdentifierFromInfoPlist) {
    struct Case {
        const char* desc;
        std::optional<std::string> infoPlist;
        std::string expected;
    };
    // Every case but the first two expects the fallback: no file, a different key, a non-string
    // value, an empty string, a root that isn't a dictionary, text that isn't a property list, and
    // an empty file.
    const Case cases[] = {
        {"XML",
         xmlPlist("<dict><key>VarnelMainBundleIdentifier</key><string>org.example.Main</string>"
                  "</dict>"),
         "org.example.Main"},
        {"binary", binaryPlistWithIdentifier("org.example.Binary"), "org.example.Binary"},
        {"no file", std::nullopt, kFallback},
        {"no key",
         xmlPlist("<dict><key>CFBundleIdentifier</key><string>org.example.L</string></dict>"),
         kFallback},
        {"not a string",
         xmlPlist("<dict><key>VarnelMainBundleIdentifier</key><integer>7</integer></dict>"),
         kFallback},
        {"empty string",
         xmlPlist("<dict><key>VarnelMainBundleIdentifier</key><string></string></dict>"),
         kFallback},
        {"not a dictionary", xmlPlist("<array><string>org.example.Main</string></array>"),
         kFallback},
        {"not a property list", "VarnelMainBundleIdentifier = org.example.Main", kFallback},
        {"empty file", "", kFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        TemporaryDirectory bundle;
        ASSERT_FALSE(bundle.path().empty());
        if (c.infoPlist) {
            // Skipped for the no-file case, which leaves no Info.plist to read.
            ASSERT_TRUE(writeFile(bundle.path() / "Contents" / "Info.plist", *c.infoPlist));
        }
        EXPECT_EQ(mainBundleIdentifier(bundle.path().string(), kFallback), c.expected);
    }
}

}  // namespace
}  // namespace varnel::launcher
