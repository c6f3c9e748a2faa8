/*
 * Follows an order line on its way to a customer folder and the address text file inside it. The
 * pure text steps are checked with tables: expanding a rule, cleaning the result, then joining it
 * to the download folder, in that order, because the join splits at the separators that cleaning
 * leaves in place. `AddressFileTest` then runs the whole save in a sandbox and judges it by the
 * files on disk and the log text. Some of its tests install hooks in the platform layer, which
 * must be taken out again before the test ends.
 */
#include "intake/customer_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/fs.h"
#include "support/config_store.h"
#include "testing/testing.h"

namespace quorvel::intake {
namespace {

namespace fs = std::filesystem;

// The pickup key `P1` is not in the fixture's map, which holds only `P9`, so this line is
// addressed to the customer. Names and phones differ between fields, so a mixed-up field shows in
// the output.
factory::OrderProduct SampleLine() {
  factory::OrderProduct line;
  line.Id = 9001;
  line.Itemnum = 77;
  line.ProjectCount = 3;
  line.Itemname = "相册";
  line.ProjectsName = "合同相册";
  line.OrderId = "A100";
  line.Sorting = 4;
  line.Itemsize = "10寸";
  line.Wname = "王芳";
  line.Wphone = "13800000000";
  line.Mphone = "13900000000";
  line.Mname = "李雷";
  line.Bbname = "小明";
  line.SpShopName = "西湖店";
  line.TakeAddress = "P1";
  line.Sheng = "浙江省";
  line.Shi = "杭州市";
  line.Qu = "西湖区";
  line.Address = "文三路1号";
  line.Currentfc = 2;
  line.Targetdate = "2024-05-03";
  line.Referreddate = "2024-05-01";
  line.Urgent = 0;
  return line;
}

factory::TakdAddress SamplePickup() {
  factory::TakdAddress p;
  p.Address = "自提路8号";
  p.AddressSheng = "江苏省";
  p.AddressShi = "南京市";
  p.AddressQu = "鼓楼区";
  p.AddressPhone = "02588888888";
  p.AddressName = "门店张三";
  return p;
}

TEST(FolderRuleTest, ReplacesPlaceholdersInOrderAndLeavesOtherBracesAlone) {
  struct Case {
    const char* name;
    std::string rule;
    void (*edit)(factory::OrderProduct&);
    std::string expected;
  };
  const auto none = [](factory::OrderProduct&) {};
  // Placeholders are replaced one kind after another in a fixed order, so a value may bring in a
  // later kind: `x{Id}{DS}y` in `Wname` becomes `x9001{DS}y` and then `x9001/y`. A `{Wname}`
  // brought in by `Itemname` stays, since its turn is over. `Urgent` 1 gives 紧急, while 0 and 2
  // give 普通.
  const Case cases[] = {
      {"default rule", std::string(kDefaultFolderRule), none, "2024-05-01/王芳-13800000000-A100-2"},
      {"every placeholder",
       "{Wname}|{Wphone}|{OrderId}|{Currentfc}|{Bbname}|{Itemname}|{ProjectsName}|{Itemnum}|"
       "{ProjectCount}|{Itemsize}|{Targetdate}|{Referreddate}|{Sorting}|{DS}|{TakeAddress}|"
       "{SpShopName}|{Id}|{Urgent}",
       none,
       "王芳|13800000000|A100|2|小明|相册|合同相册|77|3|10寸|2024-05-03|2024-05-01|4|/|P1|西湖店|"
       "9001|普通"},
      {"value holding a later placeholder is expanded again", "{Wname}",
       [](factory::OrderProduct& l) { l.Wname = "x{Id}{DS}y"; }, "x9001/y"},
      {"value holding an earlier placeholder stays", "{Itemname}",
       [](factory::OrderProduct& l) { l.Itemname = "{Wname}"; }, "{Wname}"},
      {"urgent 1", "{Urgent}", [](factory::OrderProduct& l) { l.Urgent = 1; }, "紧急"},
      {"urgent 2", "{Urgent}", [](factory::OrderProduct& l) { l.Urgent = 2; }, "普通"},
      {"negative integer", "{Currentfc}", [](factory::OrderProduct& l) { l.Currentfc = -3; }, "-3"},
      {"other case, open brace, unknown name", "{wname}{Wname{Foo}", none, "{wname}{Wname{Foo}"},
      {"empty fields", "{Wname}-{Bbname}",
       [](factory::OrderProduct& l) {
         l.Wname.clear();
         l.Bbname.clear();
       },
       "-"},
  };
  for (const auto& c : cases) {
    auto line = SampleLine();
    c.edit(line);
    EXPECT_EQ(ExpandFolderRule(c.rule, line, '/'), c.expected) << c.name;
  }
  EXPECT_EQ(ExpandFolderRule("{Referreddate}{DS}{Wname}", SampleLine(), '\\'), "2024-05-01\\王芳");
}

// Order data whose every value names the next placeholder eight times would grow
// eightfold per step (to gigabytes from a few hundred bytes); the steps that
// would pass the limit are left out instead.
TEST(FolderRuleTest, ValuesThatMultiplyTheTextStopAtTheLimit) {
  auto line = SampleLine();
  // The fields stand in the order in which their placeholders are replaced; in another order a
  // value would name one whose turn is over and the growth would stop. Full expansion would give 8
  // to the power of 11 characters, about 8.6 billion.
  std::string* chain[] = {&line.Wname,        &line.Wphone,       &line.OrderId,   &line.Bbname,
                          &line.Itemname,     &line.ProjectsName, &line.Itemsize,  &line.Targetdate,
                          &line.Referreddate, &line.TakeAddress,  &line.SpShopName};
  const char* next[] = {
      "{Wphone}",   "{OrderId}",    "{Bbname}",       "{Itemname}",    "{ProjectsName}",
      "{Itemsize}", "{Targetdate}", "{Referreddate}", "{TakeAddress}", "{SpShopName}",
      "x"};
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    *chain[i] = "";
    for (int k = 0; k < 8; ++k) *chain[i] += next[i];
  }
  const std::string folder = ExpandFolderRule("{Wname}", line, '/');
  EXPECT_LE(folder.size(), kMaxExpandedSize);
  EXPECT_GT(folder.size(), kMaxExpandedSize / 8);
  EXPECT_NE(folder.find('{'), std::string::npos);  // a step was left out
  const std::string address = ExpandAddressFormat("{Wname}{Wname}", line, nullptr);
  EXPECT_LE(address.size(), kMaxExpandedSize);
  // Below the limit every step applies.
  line.Wname = "{Wphone}{Wphone}";
  line.Wphone = "{OrderId}{OrderId}";
  line.OrderId = "ab";
  EXPECT_EQ(ExpandFolderRule("{Wname}", line, '/'), "abababab");
}

TEST(FolderRuleTest, ReadsTheRuleFromTheConfigurationAndFallsBackToTheDefault) {
  testing::Sandbox sandbox;
  support::ConfigStore config(sandbox / "config.json");
  const std::string ds(1, kDirSeparator);
  EXPECT_EQ(buildCustomerFolder(config, SampleLine()),
            "2024-05-01" + ds + "王芳-13800000000-A100-2");
  config.Set("customer_folder_rule", "{OrderId}{DS}{Sorting}");
  EXPECT_EQ(buildCustomerFolder(config, SampleLine()), "A100" + ds + "4");
}

TEST(FolderCleaningTest, ReplacesTheEightCharactersAndKeepsSeparators) {
  // Slashes of both kinds pass through because the join needs them to split the folder into
  // levels.
  EXPECT_EQ(CleanFolder("a b*c:d?e\"f<g>h|i/j\\k"), "a_b_c_d_e_f_g_h_i/j\\k");
}

TEST(FolderCleaningTest, ControlCharactersNeverCutOrBendTheFolder) {
  using namespace std::string_literals;
  // The `s` suffix on the inputs keeps their full length; as plain literals they would end at the
  // NUL and those rows would test nothing.
  struct Case {
    std::string expanded;
    std::string cleaned;
  };
  // A NUL would end the path where the system reads it: "王芳\0/../李四" must not
  // become the folder "王芳".
  const Case cases[] = {
      {"2024-05-01/王芳\0-1/x"s, "2024-05-01/王芳_-1/x"},
      {"a\0"s, "a_"},
      {"tab\there\nline\rcr\x1f\x7f"s, "tab_here_line_cr__"},
      {"\x01/\x02"s, "_/_"},
      {"王芳é"s, "王芳é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanFolder(c.expanded), c.cleaned);
    const auto joined = JoinCustomerFolder("/dl", CleanFolder(c.expanded), false);
    EXPECT_EQ(joined.relative.find('\0'), std::string::npos);
    EXPECT_EQ(joined.path.string().size(), std::string("/dl/").size() + joined.relative.size());
  }
}

TEST(FolderJoinTest, ResolvesLevelsAndNeverLeavesTheDownloadFolder) {
  struct Case {
    std::string cleaned;
    bool windows_names;
    std::string relative;
    // Set only when a `..` had no level left to remove; renaming for Windows does not set it.
    bool neutralised;
  };
  // A `..` removes the level before it; with none left it becomes `__`, which a further `..` does
  // not remove. So `a/../../x` drops `a`, turns the second `..` into `__` and ends as `__/x`. With
  // Windows names, a device name gets `_` after its stem, and a trailing dot or space gets one
  // too: `CON.` becomes `CON_._`.
  const Case cases[] = {
      {"2024/05/01/王芳", false, "2024/05/01/王芳", false},
      {"a\\b", false, "a/b", false},
      {"a//b/./c/", false, "a/b/c", false},
      {"/abs/x", false, "abs/x", false},
      {"a/../b", false, "b", false},
      {"", false, "", false},
      {"..", false, "__", true},
      {"../../etc/x", false, "__/__/etc/x", true},
      {"a/../../x", false, "__/x", true},
      {"a\\..\\..\\x", false, "__/x", true},
      {"a/../../x/..", false, "__", true},
      {"..._/..a", false, "..._/..a", false},
      {"CON/con.txt/Com1/LPT9.log/NUL", true, "CON_/con_.txt/Com1_/LPT9_.log/NUL_", false},
      {"COM0/CONSOLE/AUXX.txt", true, "COM0/CONSOLE/AUXX.txt", false},
      {"name./x ", true, "name._/x _", false},
      {"../CON.", true, "__/CON_._", true},
      {"CON/name.", false, "CON/name.", false},
  };
  const fs::path base = "/data/downloads";
  for (const auto& c : cases) {
    const auto joined = JoinCustomerFolder(base, c.cleaned, c.windows_names);
    EXPECT_EQ(joined.relative, c.relative) << c.cleaned;
    EXPECT_EQ(joined.neutralised, c.neutralised) << c.cleaned;
    // An empty result is compared with the base itself, as `base / ""` would add a trailing
    // separator and compare unequal.
    EXPECT_EQ(joined.path, c.relative.empty() ? base : base / PathFromUtf8(c.relative))
        << c.cleaned;
  }
}

class AddressFileTest : public ::testing::Test {
 protected:
  AddressFileTest() : config_(sandbox_ / "config.json") {
    fs::create_directories(sandbox_ / "logs");
    logger_ = std::make_unique<logging::Logger>(sandbox_ / "logs");
  }

  void Save(const factory::OrderProduct& line) {
    saveAddressTxt(config_, *logger_, folder_, pickups_, line);
  }

  // Flushes first so that entries still held by the logger are on disk. The text covers everything
  // logged since the test began, not only the last save.
  std::string Log() {
    logger_->Flush();
    std::string all;
    for (const auto& entry : fs::directory_iterator(sandbox_ / "logs")) {
      all += testing::ReadFile(entry.path());
    }
    return all;
  }

  fs::path File() const { return folder_ / PathFromUtf8(kDefaultAddressFilename); }

  // Declared first because members below are built from its path, and so destroyed last, after the
  // logger that writes inside it.
  testing::Sandbox sandbox_;
  support::ConfigStore config_;
  std::unique_ptr<logging::Logger> logger_;
  fs::path folder_ = sandbox_ / "downloads" / "2024-05-01" / "王芳";
  std::map<std::string, factory::TakdAddress> pickups_{{"P9", SamplePickup()}};
};

TEST_F(AddressFileTest, WritesTheDefaultFormatWithTheCustomersAddress) {
  Save(SampleLine());
  // UTF-8 without a byte-order mark, line feeds only, final line feed kept.
  EXPECT_EQ(testing::ReadFile(File()),
            "宝宝姓名：小明\n妈妈手机：13800000000\n客户地址：浙江省 杭州市 西湖区 文三路1号\n");
  EXPECT_EQ(Log(), "");
}

TEST_F(AddressFileTest, PickupPointTakesTheCustomersPlace) {
  auto line = SampleLine();
  line.TakeAddress = "P9";
  Save(line);
  EXPECT_EQ(
      testing::ReadFile(File()),
      "宝宝姓名：门店张三\n妈妈手机：02588888888\n客户地址：江苏省 南京市 鼓楼区 自提路8号\n");
}

TEST_F(AddressFileTest, ExpandsEveryPlaceholderOfTheFormatInOrder) {
  const std::string format =
      "{Wname}|{Wphone}|{Mname}|{Mphone}|{OrderId}|{Currentfc}|{Bbname}|{Itemname}|"
      "{ProjectsName}|{Itemnum}|{ProjectCount}|{Itemsize}|{Targetdate}|{Referreddate}|{Sorting}|"
      "{Sheng}|{Shi}|{Qu}|{Address}|{TakeAddress}|{SpShopName}|{DS}{Id}{Urgent}{wname}";
  auto line = SampleLine();
  // `{SpShopName}` is replaced after `{Wname}`, so it is expanded within the value. `{DS}`, `{Id}`
  // and `{Urgent}` work in folder rules but stay as text here.
  line.Wname = "王芳{SpShopName}";
  EXPECT_EQ(ExpandAddressFormat(format, line, nullptr),
            "王芳西湖店|13800000000|李雷|13900000000|A100|2|小明|相册|合同相册|77|3|10寸|"
            "2024-05-03|2024-05-01|4|浙江省|杭州市|西湖区|文三路1号|P1|西湖店|{DS}{Id}{Urgent}"
            "{wname}");
  const auto pickup = SamplePickup();
  // With a pickup point, both `{Wname}` and `{Bbname}` take its name, while `{Mname}` and
  // `{TakeAddress}` still come from the line.
  EXPECT_EQ(ExpandAddressFormat("{Wname}|{Wphone}|{Mname}|{Bbname}|{Sheng}{Shi}{Qu}{Address}|"
                                "{TakeAddress}",
                                SampleLine(), &pickup),
            "门店张三|02588888888|李雷|门店张三|江苏省南京市鼓楼区自提路8号|P1");
}

TEST_F(AddressFileTest, FormatAndFileNameComeFromTheConfiguration) {
  config_.Set("address_format", "  \t{Wname}\r\n{Wphone}  ");
  config_.Set("address_filename", "addr.txt");
  Save(SampleLine());
  // Only spaces are trimmed; the tab and the CR LF line end stay as written.
  EXPECT_EQ(testing::ReadFile(folder_ / "addr.txt"), "\t王芳\r\n13800000000");
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(AddressFileTest, SpaceOnlyFormatWritesNoFileButMakesTheFolder) {
  config_.Set("address_format", "    ");
  Save(SampleLine());
  // Trimming leaves an empty format, which skips the file but not the folder.
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(Log(), "");
}

TEST_F(AddressFileTest, NeverRewritesWhatAlreadyStandsThere) {
  testing::WriteFile(File(), "hand-corrected");
  config_.Set("address_format", "{OrderId}");
  Save(SampleLine());
  EXPECT_EQ(testing::ReadFile(File()), "hand-corrected");

  // A folder under the configured name also counts as something already there: no file, no error
  // in the log.
  config_.Set("address_filename", "sub");
  fs::create_directories(folder_ / "sub");
  Save(SampleLine());
  EXPECT_TRUE(fs::is_directory(folder_ / "sub"));
  EXPECT_EQ(Log(), "");
}

TEST_F(AddressFileTest, AnEmptyFileLeftByACrashIsWrittenAfresh) {
  using namespace std::string_literals;
  // What a crash between creating and writing the file, or before its data
  // reached the disk, left behind; and a half-written temporary file.
  fs::create_directories(folder_);
  testing::WriteFile(File(), "");
  auto tmp = File();
  tmp += ".tmp";
  testing::WriteFile(tmp, "宝宝姓名：半");
  Save(SampleLine());
  EXPECT_EQ(testing::ReadFile(File()),
            "宝宝姓名：小明\n妈妈手机：13800000000\n客户地址：浙江省 杭州市 西湖区 文三路1号\n");
  // The stale temporary file does not block the save; its name is used again and is gone after the
  // rename.
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(Log(), "");
}

TEST_F(AddressFileTest, IsPublishedSyncedAndNeverReplacesAFileThatAppearedMeanwhile) {
  std::vector<fs::path> synced;
  bool intrude = false;
  platform::SetSyncObserver([&](const fs::path& p) {
    synced.push_back(p);
    // Someone puts a file there between the check and the rename.
    if (intrude && p.extension() == ".tmp") testing::WriteFile(File(), "hand-written");
  });
  // The observer refers to locals of this test, and a failing ASSERT returns early, so it is
  // removed in a destructor. Being declared after those locals, the guard runs before they are
  // destroyed.
  struct Reset {
    ~Reset() { platform::SetSyncObserver(nullptr); }
  } reset;

  Save(SampleLine());
  auto tmp = File();
  tmp += ".tmp";
  // The whole text was on disk under the temporary name before it took the real
  // one, and the folder entry after.
  ASSERT_GE(synced.size(), 2U);
  EXPECT_EQ(synced[synced.size() - 2], tmp);
  EXPECT_EQ(synced.back(), folder_);
  EXPECT_FALSE(fs::exists(tmp));
  // The new folders were synced into their parents.
  EXPECT_NE(std::find(synced.begin(), synced.end(), folder_.parent_path()), synced.end());

  // Without this the second save would stop at the existing file and not reach the rename.
  fs::remove(File());
  intrude = true;
  Save(SampleLine());
  EXPECT_EQ(testing::ReadFile(File()), "hand-written");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(Log(), "");
}

TEST_F(AddressFileTest, ControlCharactersInTheFileNameAreReplaced) {
  using namespace std::string_literals;
  config_.Set("address_filename", "addr\0evil.txt\n"s);
  Save(SampleLine());
  EXPECT_TRUE(fs::exists(folder_ / "addr_evil.txt_"));
  // A name passed on with the NUL in it would have been cut to `addr`.
  EXPECT_FALSE(fs::exists(folder_ / "addr"));
}

TEST_F(AddressFileTest, AFileNameThatWouldLeaveTheFolderIsRefused) {
  std::size_t refused = 0;
  for (const char* name : {"../escape.txt", "..\\escape.txt", "..", ".", "a/../../escape.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(sandbox_ / "downloads");
    config_.Set("address_filename", std::string(name));
    Save(SampleLine());
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_TRUE(fs::is_empty(folder_));
    // The date folder holds just the customer folder, so `../escape.txt` was not written beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.parent_path()), {}), 1);
    const std::string log = Log();
    std::size_t count = 0;
    for (auto at = log.find("邮寄地址文件名无效"); at != std::string::npos;
         at = log.find("邮寄地址文件名无效", at + 1)) {
      ++count;
    }
    // The log is not emptied between names, so the expected count grows by one per refusal.
    EXPECT_EQ(count, ++refused);
  }
}

TEST_F(AddressFileTest, ADeviceNameStaysAFileOnWindows) {
  config_.Set("address_filename", "NUL.txt");
  Save(SampleLine());
  // The underscore goes before the extension, as `NUL.txt` can still mean the device on Windows.
  EXPECT_TRUE(fs::is_regular_file(folder_ / (kWindowsNames ? "NUL_.txt" : "NUL.txt")));
}

TEST_F(AddressFileTest, LogsAFolderThatCannotBeCreated) {
  testing::WriteFile(sandbox_ / "downloads" / "2024-05-01", "a file in the way");
  Save(SampleLine());
  EXPECT_NE(Log().find("创建客户目录失败"), std::string::npos);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(AddressFileTest, LogsAFileThatCannotBeWritten) {
  // A name with a subfolder is not refused as long as it stays inside, but the subfolder is not
  // created, so the write fails and is logged.
  config_.Set("address_filename", "missing-folder/addr.txt");
  Save(SampleLine());
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_NE(Log().find("保存邮寄地址失败"), std::string::npos);
}

// Once the file is in place the address is saved: a folder sync that fails
// after the rename is the platform's warning, not a failed save.
TEST_F(AddressFileTest, AFolderSyncFailingAfterTheRenameIsNoFailedSave) {
  std::vector<std::string> reported;
  platform::SetAfterRenameReporter([&](const Error& e) { reported.push_back(e.message); });
  // Stays in force until it is set back to null below; left in place, it would carry over into
  // later tests.
  platform::SetDirectorySyncForTesting(
      [](const fs::path&) -> Result<void> { return Fail("sync: input/output error"); });
  Save(SampleLine());
  platform::SetDirectorySyncForTesting(nullptr);
  platform::SetAfterRenameReporter(nullptr);
  EXPECT_TRUE(fs::is_regular_file(File()));
  EXPECT_EQ(Log().find("保存邮寄地址失败"), std::string::npos);
  EXPECT_EQ(reported, std::vector<std::string>{"sync: input/output error"});
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1) << "no temporary file left";
}

}  // namespace
}  // namespace quorvel::intake
