/*
 * Drives the settings page over HTTP against a console running in the test process, then checks
 * both the reply and what the save left behind. A test that needs a saved factory address calls
 * Configure first, then StartConsole, and posts forms through Save. The refusal tests take a
 * Snapshot once the console is up and compare it after the posts, since file, store, client and
 * shared address must change together or not at all. The auto-start counter and the simulator's
 * request list lie outside that snapshot and show whether a save got as far as its side effects.
 */
#include <array>
#include <string>
#include <vector>

#include "settings_logs_fixture.h"
#include "support/version.h"

namespace quorvel::console {
namespace {

using nlohmann::json;

// Snapshot reads the store in this order. A setting left out here is compared only through the
// bytes of the file, not in memory.
constexpr std::array<const char*, 9> kSettingKeys = {
    "factory_url",          "auto_start",          "download_dir",
    "customer_folder_rule", "download_concurrent", "download_day",
    "address_format",       "address_filename",    "log_save_day"};

class SettingsRoutesTest : public SettingsLogsTest {
 protected:
  /// Everything a save may change.
  struct State {
    // The raw bytes of config.json, so a rewrite with equal values but another layout counts as a
    // change too.
    std::string file;
    std::vector<std::string> store;
    std::string client_base;
    std::string factory_url;
    // Defaulted, so a member added to State joins the comparison without further code.
    bool operator==(const State&) const = default;
  };
  // Save returns only after the reply has arrived, so the four places are read between saves and
  // not during one.
  State Snapshot() {
    State s{testing::ReadFile(config_file()), {}, client_->BaseURL(), factory_url_.Get()};
    for (const char* key : kSettingKeys) s.store.push_back(config_.GetString(key));
    return s;
  }
  // A failed request is recorded and yields an empty body. Checks that a text is absent would pass
  // on that, so the failure shows through EXPECT_TRUE(res); ASSERT cannot be used in a function
  // that returns a value.
  std::string Page() {
    auto res = http_->Get("/settings");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    return res->body;
  }
  static bool Has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
  }
};

TEST_F(SettingsRoutesTest, PageShowsTheStoredValuesAndTheTwoDisplayDefaults) {
  StartConsole();  // no factory address yet: the page is served all the same
  std::string page = Page();
  EXPECT_TRUE(Has(page, R"(name="factory_url" value="")"));
  // The path has to go through Html first: a "/" stands in the page as "&#x2F;", so the plain path
  // would not be found.
  EXPECT_TRUE(
      Has(page, R"(name="download_dir" value=")" + Html((root() / "downloads").string()) + "\""));
  // SetUp stores no folder rule, so this text is the page's own default. The address format below
  // gets one as well, while the file name stays empty and the retention days show as 0.
  EXPECT_TRUE(Has(page, R"(value="{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}")"));
  EXPECT_TRUE(Has(page, R"(name="address_filename" value="")"));
  EXPECT_TRUE(Has(page,
                  "\n宝宝姓名：{Bbname}\n妈妈手机：{Wphone}\n客户地址：{Sheng} {Shi} {Qu} "
                  "{Address}</textarea>"));
  EXPECT_TRUE(Has(page, R"(name="download_concurrent" value="5")"));
  EXPECT_TRUE(Has(page, R"(name="download_day" value="2026-03-02")"));
  EXPECT_TRUE(Has(page, R"(name="log_save_day" value="0")"));
  EXPECT_FALSE(Has(page, " checked>"));
  EXPECT_TRUE(Has(page, "data-layout=\"setting\""));
  EXPECT_TRUE(Has(page, "版本号：" + std::string(support::kProgramVersion)));

  // Set changes the store without writing the file, so these values reach the page only if it is
  // rendered from the store. They also bypass the checks of a save, which lets markup arrive at
  // the escaping.
  config_.Set("factory_url", R"(http://x/?a="<b>")");
  config_.Set("auto_start", true);
  config_.Set("customer_folder_rule", "{OrderId}");
  config_.Set("address_format", "<script>alert(1)</script>");
  config_.Set("log_save_day", "12");
  page = Page();
  EXPECT_TRUE(Has(page, "value=\"" + Html(R"(http://x/?a="<b>")") + "\""));
  EXPECT_TRUE(Has(page, " checked>"));
  EXPECT_TRUE(Has(page, R"(value="{OrderId}")"));
  EXPECT_TRUE(Has(page, Html("<script>alert(1)</script>") + "</textarea>"));
  // Finding the escaped form is not enough: the same text could also appear raw elsewhere on the
  // page.
  EXPECT_FALSE(Has(page, "<script>alert(1)"));
  EXPECT_TRUE(Has(page, R"(name="log_save_day" value="12")"));
}

TEST_F(SettingsRoutesTest, ASuccessfulSaveStoresWritesAndAppliesEverything) {
  StartConsole();
  httplib::Params form = GoodForm();
  // An unknown field does not make the save fail. It shows up in the log line but must not reach
  // the file.
  form.emplace("extra_field", "x");
  EXPECT_EQ(Save(form), json({{"message", "设置保存成功"}}));

  const json file = json::parse(testing::ReadFile(config_file()));
  EXPECT_EQ(file.at("factory_url"), sim_.base_url());
  EXPECT_EQ(file.at("auto_start"), true);
  EXPECT_EQ(file.at("download_dir"), (box_ / "photos").string());
  EXPECT_EQ(file.at("customer_folder_rule"), "{Referreddate}{DS}{Wname}-{OrderId}");
  EXPECT_EQ(file.at("address_filename"), "地址.txt");
  EXPECT_EQ(file.at("address_format"), "收件人：{Wname}\n{Address}");
  EXPECT_EQ(file.at("download_concurrent"), "8");  // the entered text
  EXPECT_EQ(file.at("download_day"), "2026-03-05");
  // Unlike the download count above, which stays the text "8", the retention days are written as a
  // number.
  EXPECT_EQ(file.at("log_save_day"), 7);
  EXPECT_FALSE(file.contains("extra_field"));
  EXPECT_EQ(config_.GetInt("download_concurrent"), 8);
  EXPECT_EQ(client_->BaseURL(), sim_.base_url());
  EXPECT_EQ(factory_url_.Get(), sim_.base_url());
  EXPECT_EQ(auto_start_updates_.load(), 1);

  const std::string log = LogText();
  EXPECT_NE(log.find("\tINFO\t保存配置\t{\"data\": {"), std::string::npos) << log;
  // The log shows each field as a list, because a form may carry the same name more than once.
  EXPECT_NE(log.find(R"("download_concurrent":["8"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("extra_field":["x"])"), std::string::npos) << log;
  // The probe went to the entered address.
  bool probed = false;
  for (const auto& r : sim_.Requests()) probed |= r.path == "/client/user/hello";
  EXPECT_TRUE(probed);
}

TEST_F(SettingsRoutesTest, FieldsThatAreFreeTextAreStoredAsEnteredAndRetentionIsNormalised) {
  StartConsole();
  struct Case {
    std::string log_save_day;
    int stored;
  };
  // Anything that is not a whole positive number falls back to 30 instead of being refused.
  // "12abc" does not count as 12 and the twenty-digit value does not fit, so both give 30, while
  // "+5" is accepted and gives 5.
  for (const Case& c :
       {Case{"0", 30}, Case{"-3", 30}, Case{"abc", 30}, Case{"", 30}, Case{"12abc", 30},
        Case{"99999999999999999999", 30}, Case{"+5", 5}, Case{"45", 45}}) {
    httplib::Params form = GoodForm();
    // Params is a multimap: emplace alone would add a second value beside the one from GoodForm,
    // so the field is erased first.
    form.erase("log_save_day");
    form.emplace("log_save_day", c.log_save_day);
    form.erase("auto_start");  // the switch off sends no field
    form.erase("customer_folder_rule");
    form.emplace("customer_folder_rule", "");
    form.erase("address_filename");
    form.emplace("address_filename", "");
    form.erase("download_concurrent");
    // "020" passes the check for 1 to 20, and the file keeps it as typed, leading zero included.
    form.emplace("download_concurrent", "020");
    // Fatal on purpose: after a failed save the file would still hold the previous case's values,
    // and the checks below would mislead.
    ASSERT_EQ(Save(form), json({{"message", "设置保存成功"}})) << c.log_save_day;
    const json file = json::parse(testing::ReadFile(config_file()));
    EXPECT_EQ(file.at("log_save_day"), c.stored) << c.log_save_day;
    EXPECT_EQ(file.at("auto_start"), false);
    EXPECT_EQ(file.at("customer_folder_rule"), "");
    EXPECT_EQ(file.at("address_filename"), "");
    EXPECT_EQ(file.at("download_concurrent"), "020");
  }
  // An empty rule is shown as the default again.
  EXPECT_TRUE(Has(Page(), R"(value="{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}")"));
}

TEST_F(SettingsRoutesTest, RefusedInputChangesNothing) {
  Configure(sim_.base_url());
  StartConsole();
  const State before = Snapshot();
  struct Case {
    std::string field, value, error;
  };
  std::vector<Case> cases;
  // Nine characters, each tried in the folder rule and in the file name, give 18 cases.
  for (const char c : std::string_view("\\/*?:\"<>|")) {
    cases.push_back({"customer_folder_rule", std::string("{Referreddate}") + c + "{Wname}",
                     "文件夹命名不能包含特殊字符"});
    cases.push_back(
        {"address_filename", std::string("a") + c + "b.txt", "文件夹命名不能包含特殊字符"});
  }
  // "NUL.txt" shows that an extension does not make a device name acceptable, and "con" that case
  // does not matter.
  for (const char* name : {"NUL.txt", "COM1", "con", "地址.", "地址 ", ".", ".."}) {
    cases.push_back(
        {"address_filename", name,
         "邮寄地址文件名不能是设备名（如CON、NUL、COM1），不能是.或..，也不能以点或空格结尾"});
  }
  cases.push_back({"factory_url", "", "所有字段都必须填写"});
  cases.push_back({"download_dir", "", "所有字段都必须填写"});
  // Each worker is a thread: the page's range 1..20 is enforced here too.
  for (const char* count :
       {"0", "21", "100000", "99999999999999999999", "-1", "+5", "2.5", " 5", "many", ""}) {
    // The count is stricter than the retention days: "+5" and " 5" are refused here, and nothing
    // falls back to a default.
    cases.push_back({"download_concurrent", count, "下载并发数必须是1到20之间的整数"});
  }
  for (const Case& c : cases) {
    httplib::Params form = GoodForm();
    form.erase(c.field);
    form.emplace(c.field, c.value);
    EXPECT_EQ(Save(form), json({{"error", c.error}})) << c.field << "=" << c.value;
  }
  // A forbidden character is reported before missing fields.
  EXPECT_EQ(Save({{"customer_folder_rule", "a/b"}}),
            json({{"error", "文件夹命名不能包含特殊字符"}}));
  EXPECT_EQ(Save({}), json({{"error", "所有字段都必须填写"}}));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(auto_start_updates_.load(), 0);
  // An empty request list means every refusal came before the probe of the entered address.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(SettingsRoutesTest, BytesThatAreNotTextAreRefusedAndChangeNothing) {
  Configure(sim_.base_url());
  StartConsole();
  const State before = Snapshot();
  const std::string error = "设置内容包含无效字符（须为UTF-8文本，且不能包含空字符）";
  struct Case {
    std::string field, value;
  };
  // The path with a zero byte is built with an explicit length, since a plain literal would end at
  // that byte. The last case breaks the field's name instead of its value; GoodForm has no such
  // field, so the erase below does nothing for it.
  const std::vector<Case> cases = {
      {"factory_url", sim_.base_url() + "\xff"},
      {"download_dir", std::string("/photos\0/etc", 11)},
      {"customer_folder_rule", "{Wname}\xc3"},         // cut short
      {"address_format", "\xc0\xaf"},                  // overlong "/"
      {"address_filename", "\xed\xa0\x80.txt"},        // a surrogate
      {"download_day", "2026-03-05\xf4\x90\x80\x80"},  // above U+10FFFF
      {"note\xfe", "an unknown field with a bad name"},
  };
  for (const Case& c : cases) {
    httplib::Params form = GoodForm();
    form.erase(c.field);
    form.emplace(c.field, c.value);
    EXPECT_EQ(Save(form), json({{"error", error}})) << c.field;
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(auto_start_updates_.load(), 0);
  EXPECT_TRUE(sim_.Requests().empty());
  // Text from every plane is fine.
  httplib::Params form = GoodForm();
  form.erase("address_format");
  form.emplace("address_format", "收件人 é 𝄞 {Wname}");
  EXPECT_EQ(Save(form), json({{"message", "设置保存成功"}}));
}

TEST_F(SettingsRoutesTest, AFailedProbeChangesNothing) {
  Configure(sim_.base_url());
  // Two servers keep the addresses apart: sim_ stays the configured one, so a hello request
  // arriving there would mean the wrong address was probed.
  factorysim::Server other;  // the address the user enters
  ASSERT_TRUE(other.Start());
  StartConsole();
  const State before = Snapshot();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::string logged;
  };
  const std::string wrong_answer =
      R"({"code":200,"msg":"ok","data":{"msg":"hi","version":"0.1.0"}})";
  // Replies that are no JSON, or no reply at all, give the short message and log an error. JSON
  // with the wrong content gives the message naming the version and logs the reply itself. The
  // stopped server comes last because nothing starts it again.
  const std::vector<Case> cases = {
      {"html page", [&] { other.SetFault(factorysim::Fault::kHtmlErrorPage); },
       "获取工厂接口版本失败", R"(获取工厂接口版本失败	{"error": )"},
      {"not json", [&] { other.SetFault(factorysim::Fault::kNonJsonBody); }, "获取工厂接口版本失败",
       R"(获取工厂接口版本失败	{"error": )"},
      {"wrong answer",
       [&] { other.SetRawReply("/client/user/hello", 200, "application/json", wrong_answer); },
       "获取工厂接口版本失败,请确版工厂系统版本大于：0.2.0",
       R"(获取工厂接口版本失败	{"message": {"code":200,"msg":"ok","data":{"msg":"hi","version":"0.1.0"}}})"},
      {"right answer, wrong code",
       [&] {
         // The greeting and the version match an acceptable answer, so only the code 500 can cause
         // this refusal.
         other.SetRawReply("/client/user/hello", 200, "application/json",
                           R"({"code":500,"msg":"x","data":{"msg":"hello","version":"3.1.0"}})");
       },
       "获取工厂接口版本失败,请确版工厂系统版本大于：0.2.0", R"({"message": {"code":500,)"},
      {"server down", [&] { other.Stop(); }, "获取工厂接口版本失败",
       R"(获取工厂接口版本失败	{"error": "Failed to connect)"},
  };
  for (const Case& c : cases) {
    // Faults and raw replies stay in force until cleared, so each case starts from a normal
    // server.
    other.ClearFaults();
    other.ClearRawReplies();
    c.arrange();
    httplib::Params form = GoodForm();
    form.erase("factory_url");
    form.emplace("factory_url", other.base_url());
    EXPECT_EQ(Save(form), json({{"error", c.error}})) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.name << "\n" << LogText();
  }
  EXPECT_EQ(auto_start_updates_.load(), 0);
  // The live client kept talking to the old address only.
  for (const auto& r : sim_.Requests()) EXPECT_NE(r.path, "/client/user/hello");
}

TEST_F(SettingsRoutesTest, AConfigFileThatCannotBeWrittenChangesNothing) {
  Configure(sim_.base_url());
  StartConsole();
  const State before = Snapshot();
  // The file is replaced through its temporary companion; a folder in its place
  // makes every write fail, even for root.
  std::filesystem::create_directories(root() / "config.json.tmp" / "x");
  // The form is valid and the simulator answers, so the write is the step that fails.
  EXPECT_EQ(Save(GoodForm()), json({{"error", "保存配置失败"}}));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(auto_start_updates_.load(), 0);
  EXPECT_NE(LogText().find("\tERROR\t保存配置失败\t{\"error\": "), std::string::npos);
  // The tab after the text matters: without it, the search could match the start of the failure
  // message.
  EXPECT_EQ(LogText().find("\tINFO\t保存配置\t"), std::string::npos);

  std::filesystem::remove_all(root() / "config.json.tmp");
  // The same form now succeeds, so the failed attempt left nothing behind that blocks a later
  // save.
  EXPECT_EQ(Save(GoodForm()), json({{"message", "设置保存成功"}}));
}

TEST_F(SettingsRoutesTest, TheFirstSuccessfulSaveEndsTheRedirectToSettings) {
  // The viewer has its own root, which SetUp does not create.
  std::filesystem::create_directories(support::LogDir(logs_root_));
  StartConsole();
  // The 302 itself is under test, so the client must not follow it to the settings page.
  http_->set_follow_location(false);
  for (const char* page : {"/login", "/downloads", "/logs"}) {
    auto res = http_->Get(page);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << page;
    EXPECT_EQ(res->get_header_value("Location"), "/settings") << page;
  }
  // A failed save does not end it.
  httplib::Params form = GoodForm();
  form.erase("factory_url");
  form.emplace("factory_url", "http://127.0.0.1:1");
  EXPECT_EQ(Save(form), json({{"error", "获取工厂接口版本失败"}}));
  EXPECT_EQ(http_->Get("/logs")->status, 302);

  EXPECT_EQ(Save(GoodForm()), json({{"message", "设置保存成功"}}));
  for (const char* page : {"/login", "/logs"}) {
    auto res = http_->Get(page);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << page;
  }
}

}  // namespace
}  // namespace quorvel::console
