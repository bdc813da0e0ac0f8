/*
 * Tests InfoDictionary on plists built with libplist in both XML and binary form: each typed
 * getter finds its value, missing or wrongly typed values come back absent, and data that is not a
 * dictionary plist is refused. The Bundle tests check how bundle paths and the main bundle are
 * derived, using TempDir for a throwaway directory and writeFile to place an Info.plist inside it.
 */
#include "platform/bundle/InfoPlist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/bundle/Bundle.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Makes a uniquely named directory under the system temp directory and removes it, with its
// contents, on destruction; removal errors are ignored.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "varnel-plist-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer from data().
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

plist_t textArray(std::initializer_list<const char*> texts) {
    plist_t array = plist_new_array();
    for (const char* text : texts) {
        plist_array_append_item(array, plist_new_string(text));
    }
    return array;
}

// An information dictionary with the settings the system reads and a few values of the wrong
// type, serialised as XML or binary.
std::string settingsPlist(bool binary) {
    plist_t root = plist_new_dict();
    plist_t extension = plist_new_dict();
    plist_dict_set_item(extension, "NEMachServiceName", plist_new_string("group.test.extension"));
    plist_dict_set_item(root, "NetworkExtension", extension);
    plist_t requirement = plist_new_dict();
    plist_dict_set_item(requirement, "Executables", textArray({"/opt/a/Varnel", "/usr/bin/ctl"}));
    plist_t ids = plist_new_array();
    plist_array_append_item(ids, plist_new_uint(0));
    plist_array_append_item(ids, plist_new_uint(1000));
    plist_dict_set_item(requirement, "UserIDs", ids);
    plist_dict_set_item(root, "VarnelClientRequirement", requirement);
    // The wrong-typed values that follow serve only the absent-value cases: digits stored as text,
    // a boolean, and an array mixing a text with an integer.
    plist_dict_set_item(root, "VarnelPromptTimeout", plist_new_uint(45));
    plist_dict_set_item(root, "TextNotNumber", plist_new_string("45"));
    plist_dict_set_item(root, "Flag", plist_new_bool(1));
    plist_t mixed = textArray({"a"});
    plist_array_append_item(mixed, plist_new_uint(7));
    plist_dict_set_item(root, "Mixed", mixed);

    char* data = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &data, &length);
    } else {
        plist_to_xml(root, &data, &length);
    }
    std::string result(data, length);
    std::free(data);
    // Freeing the root also frees the nested nodes attached under it.
    plist_free(root);
    return result;
}

void writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class InfoPlistFormatTest : public ::testing::TestWithParam<bool> {};

TEST_P(InfoPlistFormatTest, ReadsEverySettingKindFromFile) {
    TempDir dir;
    const fs::path file = dir.path() / "Info.plist";
    const std::string data = settingsPlist(GetParam());
    // Binary plists begin with the bplist00 magic, so true must yield binary data and false XML;
    // rfind from position 0 tests for a prefix.
    ASSERT_EQ(data.rfind("bplist00", 0) == 0, GetParam());
    writeFile(file, data);

    const auto info = InfoDictionary::fromFile(file.string());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->textAt({"NetworkExtension", "NEMachServiceName"}), "group.test.extension");
    EXPECT_EQ(info->textArrayAt({"VarnelClientRequirement", "Executables"}),
              (std::vector<std::string>{"/opt/a/Varnel", "/usr/bin/ctl"}));
    EXPECT_EQ(info->integerArrayAt({"VarnelClientRequirement", "UserIDs"}),
              (std::vector<int64_t>{0, 1000}));
    EXPECT_EQ(info->integerAt({"VarnelPromptTimeout"}), 45);
}

// Bool() yields false, then true, shown as Xml and Binary in test names.
INSTANTIATE_TEST_SUITE_P(XmlAndBinary, InfoPlistFormatTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Binary" : "Xml"; });

TEST(InfoPlistTest, MissingOrWrongTypedValuesAreAbsent) {
    const auto info = InfoDictionary::fromData(settingsPlist(false));
    ASSERT_TRUE(info.has_value());
    struct Case {
        const char* name;
        bool absent;
    };
    // Every lookup is evaluated into a named row, so a failing case is reported by its name.
    const Case cases[] = {
        {"missing top-level key", !info->textAt({"NoSuchKey"})},
        {"missing nested key", !info->textAt({"NetworkExtension", "Other"})},
        {"path through a text", !info->textAt({"TextNotNumber", "x"})},
        {"dictionary read as text", !info->textAt({"NetworkExtension"})},
        {"text read as integer", !info->integerAt({"TextNotNumber"})},
        {"boolean read as integer", !info->integerAt({"Flag"})},
        {"integer read as text", !info->textAt({"VarnelPromptTimeout"})},
        {"mixed array read as texts", !info->textArrayAt({"Mixed"})},
        {"mixed array read as integers", !info->integerArrayAt({"Mixed"})},
        {"texts read as integers",
         !info->integerArrayAt({"VarnelClientRequirement", "Executables"})},
        {"text read as array", !info->textArrayAt({"TextNotNumber"})},
        {"empty path", info->valueAt({}) == nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.absent) << c.name;
    }
}

// Refused inputs: a valid plist with an array root, text that is not a plist, empty data, and a
// file that cannot be opened.
TEST(InfoPlistTest, DataThatIsNotADictionaryPlistIsRefused) {
    plist_t array = textArray({"x"});
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(array, &xml, &length);
    const std::string arrayRoot(xml, length);
    std::free(xml);
    plist_free(array);

    EXPECT_FALSE(InfoDictionary::fromData(arrayRoot));
    EXPECT_FALSE(InfoDictionary::fromData("not a property list"));
    EXPECT_FALSE(InfoDictionary::fromData(""));
    EXPECT_FALSE(InfoDictionary::fromFile("/nonexistent/Info.plist"));
}

// Expected results: an executable at B/Contents/MacOS/N yields B; any other layout, or a Contents
// directory at the filesystem root, yields no bundle.
TEST(BundleTest, BundlePathComesFromContentsMacOS) {
    struct Case {
        const char* executable;
        std::optional<std::string> bundle;
    };
    const Case cases[] = {
        {"/usr/lib/varnel/X.systemextension/Contents/MacOS/X", "/usr/lib/varnel/X.systemextension"},
        {"/A.app/Contents/MacOS/A", "/A.app"},
        {"/usr/bin/varnelctl", std::nullopt},
        {"/A.app/Contents/Resources/A", std::nullopt},
        {"/A.app/Other/MacOS/A", std::nullopt},
        {"/Contents/MacOS/A", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bundle::bundlePathForExecutable(c.executable), c.bundle) << c.executable;
    }
}

// A directory passed to mainBundle becomes the main bundle, and its Info.plist is read from
// Contents. The data here is binary, so the file path is also exercised in that format.
TEST(BundleTest, OverrideDirectoryIsTheMainBundle) {
    TempDir dir;
    writeFile(dir.path() / "Contents" / "Info.plist", settingsPlist(true));

    const auto bundle = Bundle::mainBundle(dir.path().string());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundlePath(), dir.path().string());
    EXPECT_EQ(bundle->infoDictionary().textAt({"NetworkExtension", "NEMachServiceName"}),
              "group.test.extension");

    // A bundle without an Info.plist has no settings.
    EXPECT_FALSE(Bundle::atPath((dir.path() / "empty").string())
                     .infoDictionary()
                     .textAt({"NetworkExtension", "NEMachServiceName"}));
}

// Expects no main bundle because the test executable does not sit inside a bundle layout.
TEST(BundleTest, TestProgramOutsideABundleHasNoMainBundle) {
    EXPECT_FALSE(Bundle::mainBundle(std::nullopt).has_value());
}

}  // namespace
}  // namespace varnel
