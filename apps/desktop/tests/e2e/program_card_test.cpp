// The real program under Xvfb over pcscd, the virtual DNIe, the token host and the scripted
// PIN dialog, its page driven through WebKit's WebDriver: the page from the asset table
// under its policy, the card tab reaching "ready", and the sign tab from pick to result, with
// the signed file checked by pdfsig and its box found by pdftoppm where the preview drew it.
// The dialogs are answered through the test build's planned dialogs, and once through the
// real GTK file choosers by keyboard input.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "card_host.hpp"
#include "driver.hpp"
#include "fake_desktop.hpp"
#include "ovek_launch/launch.hpp"
#include "harness.hpp"
#include "replies.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "virtual_card/client.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Driver;
using e2e::reply_json;
using gui::Json;
using gui::Process;
using virtual_card::VirtualCard;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::Ran;
using testkit::shell_quote;
// A shell line, its errors in its output.
Ran run(const std::string& cmd) { return testkit::run_shell(cmd + " 2>&1"); }

std::string read_text(const fs::path& p) { return testkit::read_text_if_any(p); }

// A PDF of `pages` empty A4 pages, nothing drawn on them.
std::string blank_pdf(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    const int page = 3 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                      std::to_string(page + 1) + " 0 R /Resources << >> >>");
    objects.push_back("<< /Length 0 >>\nstream\n\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The text of every visible top-level window on this display, by id.
std::vector<std::pair<std::string, std::string>> visible_windows() {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream ids(run("xdotool search --onlyvisible --name '.*' 2>/dev/null").output);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;  // not an id
    std::string name = run("xdotool getwindowname " + id).output;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.emplace_back(id, name);
  }
  return out;
}

// A visible window other than the program's main one (a file chooser), or empty.
std::string wait_for_dialog(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const auto& [id, name] : visible_windows()) {
      if (name != "Ovek" && !name.empty()) return id;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> gray;
};
// A binary PGM as pdftoppm -gray writes it.
std::optional<Pixels> read_pgm(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Pixels px;
  in >> magic >> px.width >> px.height >> maxval;
  in.get();
  if (magic != "P5" || maxval != 255 || px.width <= 0 || px.height <= 0) return std::nullopt;
  px.gray.resize(static_cast<std::size_t>(px.width) * px.height);
  in.read(reinterpret_cast<char*>(px.gray.data()), static_cast<std::streamsize>(px.gray.size()));
  if (!in) return std::nullopt;
  return px;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PAGE_IS_FIXTURE) GTEST_SKIP() << "no web build (node missing at configure time)";
    env_.emplace();
    dir_ = env_->dir();
    for (const char* d : {"dialogs", "tools", "docs/Contratos", "out", "xdg/data", "xdg/cache", "xdg/config"})
      fs::create_directories(dir_ / d);
    { std::ofstream plan(dir_ / "dialogs" / "plan"); }  // an empty plan: no dialog answered yet
    // The desktop's default applications for PDFs and folders: each keeps its arguments, then
    // runs until the test ends it (at most 30 s), as a viewer run in the foreground does.
    for (const char* tool : {"viewer", "files"}) {
      const fs::path t = dir_ / "tools" / tool;
      std::ofstream(t) << "#!/bin/sh\nexec >/dev/null 2>&1\necho $$ >> \"$0.pids\"\n"
                          "printf '%s\\n' \"$@\" >> \"$0.args\"\necho -- >> \"$0.args\"\n"
                          "for i in $(seq 300); do [ -e \"$0.end\" ] && break; sleep 0.1; done\n";
      fs::permissions(t, fs::perms::owner_all);
    }
    fake_desktop::install_handlers(dir_ / "xdg/data", dir_ / "xdg/config",
                                   {{"ovek-test-viewer", "application/pdf", (dir_ / "tools/viewer").string() + " %f"},
                                    {"ovek-test-files", "inode/directory", (dir_ / "tools/files").string() + " %f"}});
    auto c = VirtualCard::start(virtual_card::full_dnie_options(card_host::dnie()));
    ASSERT_TRUE(c) << c.error();
    card_.emplace(std::move(*c));
  }
  void TearDown() override {
    driver_.reset();
    // The applications the program launched end with the test.
    for (const char* tool : {"viewer", "files"}) {
      const fs::path t = dir_ / "tools" / tool;
      { std::ofstream end_marker(t.string() + ".end"); }
      std::istringstream pids(read_text(t.string() + ".pids"));
      for (std::string pid; std::getline(pids, pid);) {
        for (int i = 0; i < 20 && kill(std::stoi(pid), 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        kill(std::stoi(pid), SIGKILL);
      }
    }
    if (env_) env_->stop_host();
    card_.reset();
    env_.reset();
  }

  // The program's environment beside what it inherits from here (the host's settings).
  std::map<std::string, std::string> program_env(bool planned_dialogs) const {
    std::map<std::string, std::string> env = {
        {"XDG_DATA_HOME", (dir_ / "xdg/data").string()},
        {"XDG_CACHE_HOME", (dir_ / "xdg/cache").string()},
        {"XDG_CONFIG_HOME", (dir_ / "xdg/config").string()},
        {"TARNVEIL_TEST_DIALOGS", planned_dialogs ? (dir_ / "dialogs").string() : ""}};
    return env;
  }
  void start(bool planned_dialogs = true) { driver_.emplace(PROGRAM, program_env(planned_dialogs)); }
  void plan_dialogs(const std::string& lines) const {
    std::ofstream(dir_ / "dialogs" / "plan", std::ios::trunc) << lines;
  }
  std::vector<Json> dialog_log() const {
    std::vector<Json> out;
    std::istringstream in(read_text(dir_ / "dialogs" / "log"));
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
    return out;
  }
  std::string tool_args(const char* tool) const {
    const fs::path p = dir_ / "tools" / (std::string(tool) + ".args");
    std::string s = read_text(p);
    std::error_code ec;
    fs::remove(p, ec);
    return s;
  }
  fs::path source_pdf() const {
    const fs::path p = dir_ / "docs/Contratos/Contrato de prueba.PDF";
    if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << blank_pdf(2);
    return p;
  }
  // pdfsig with an NSS database that trusts the virtual card's root.
  Ran pdfsig(const fs::path& pdf) const {
    const fs::path nss = dir_ / "nss";
    if (!fs::exists(nss)) {
      fs::create_directories(nss);
      const auto& root = card_host::dnie().holder.root_certificate;
      const unsigned char* p = root.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.size()));
      FILE* f = std::fopen((dir_ / "root.pem").c_str(), "w");
      if (cert && f) PEM_write_X509(f, cert);
      if (f) std::fclose(f);
      X509_free(cert);
      run("certutil -N -d sql:" + shell_quote(nss.string()) + " --empty-password");
      run("certutil -A -d sql:" + shell_quote(nss.string()) + " -n root -t CT,C,C -i " +
          shell_quote((dir_ / "root.pem").string()));
    }
    return run("pdfsig -nssdir sql:" + shell_quote(nss.string()) + " " + shell_quote(pdf.string()));
  }
  void expect_valid_for_pdfsig(const fs::path& pdf) const {
    const Ran r = pdfsig(pdf);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Signature Validation: Signature is Valid."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Certificate Validation: Certificate is Trusted."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Signature #2"), std::string::npos) << r.output;
  }
  Json wait_card_ready() {
    return driver_->wait_for("document.querySelector('[data-testid=card-ready] [data-testid=holder-name]')?.textContent", 60s);
  }
  void open_sign_tab() {
    driver_->click("[role=tab]:nth-of-type(2)");
    ASSERT_EQ(driver_->wait_for("document.querySelector('[role=tab]:nth-of-type(2)').getAttribute('aria-selected') === 'true'"), true);
  }

  std::optional<card_host::Environment> env_;
  std::optional<VirtualCard> card_;
  std::optional<Driver> driver_;
  fs::path dir_;
};

TEST_F(Program, ThePageShowsItsWindowBeforeTheFallbackAndItsPolicyIsInForce) {
  // Started directly: the page asks for the window well before the three-second fall-back.
  {
    std::map<std::string, std::string> env = program_env(false);
    const auto start = Clock::now();
    Process app({PROGRAM}, env);
    std::optional<double> shown;
    while (Clock::now() - start < 10s && !app.poll()) {
      bool visible = false;
      for (const auto& [id, name] : visible_windows()) visible |= name == "Ovek";
      if (visible) {
        shown = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Shown by the page rather than the fall-back is the window suite's (it runs alone).
    ASSERT_TRUE(shown) << "never shown";
  }
  env_->stop_host();

  start();
  ASSERT_EQ(driver_->wait_for("document.querySelector('[data-testid=status-badge]') !== null"), true);
  EXPECT_TRUE(driver_->current_url().starts_with("app://index.html")) << driver_->current_url();
  // Every script and style sheet came from the asset table.
  const Json sources = driver_->execute(
      "return [...document.querySelectorAll('script[src], link[rel=stylesheet]')].map(e => e.src || e.href);");
  ASSERT_FALSE(sources.empty());
  for (const auto& s : sources) EXPECT_TRUE(s.get<std::string>().starts_with("app://")) << s;
  // The policy: an inline script does not run, and nothing reaches the network.
  const Json refused = driver_->execute(R"(
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      const fetched = await fetch('https://example.org/').then(() => 'fetched', () => 'refused');
      await new Promise((r) => setTimeout(r, 200));
      return {inline: window.__inlineRan === true, fetched, seen};)");
  EXPECT_EQ(refused["inline"], false) << refused;
  EXPECT_EQ(refused["fetched"], "refused") << refused;
  bool script_blocked = false, connect_blocked = false;
  for (const auto& v : refused["seen"]) {
    script_blocked |= v.get<std::string>().starts_with("script-src");
    connect_blocked |= v.get<std::string>().starts_with("connect-src");
  }
  EXPECT_TRUE(script_blocked && connect_blocked) << refused;
}

TEST_F(Program, TheCardTabReachesReadyWithTheVirtualDnie) {
  start();
  const Json holder = wait_card_ready();
  ASSERT_TRUE(holder.is_string()) << "the card tab never showed the card";
  EXPECT_FALSE(holder.get<std::string>().empty());
  EXPECT_EQ(driver_->execute("return !!document.querySelector('[data-testid=cert-authentication]') && "
                             "!!document.querySelector('[data-testid=cert-signing]');"),
            true);
  const Json ready_text = driver_->execute("return document.querySelector('[data-testid=card-ready]').textContent;");
  EXPECT_NE(ready_text.get<std::string>().find(virtual_card::kReader), std::string::npos) << ready_text;
  EXPECT_EQ(env_->questions(), 0u);
}

// Back-to-back commands through the page's channel, as fast as the page can send them: every
// reply is the exact text the native side wrote, and parsed the way the page's bridge parses
// it, its members keep that order. The program keeps answering throughout.
TEST_F(Program, TwentyThousandCallsInARowAnswerWithTheirExactText) {
  start();
  ASSERT_TRUE(wait_card_ready().is_string()) << "the card tab never showed the card";
  const auto auth = dnie_core::certificates::certificate_summary(card_host::dnie().holder.auth_certificate);
  const auto sign = dnie_core::certificates::certificate_summary(card_host::dnie().holder.sign_certificate);
  ASSERT_TRUE(auth && sign);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_GT(std::min(auth->not_after, sign->not_after) - now, 31 * 86'400) << "the panel would not say valid";
  // The day count may drop while the calls run.
  const std::string panel = e2e::replies::panel_ready(*auth, *sign, now);
  const std::string panel_later = e2e::replies::panel_ready(*auth, *sign, now + 3600);

  auto invoke = [](const char* command) {
    return Json{{"kind", "invoke"}, {"command", command}, {"args", Json::object()}};
  };
  struct Row {
    Json message;
    std::vector<std::string> texts;  // what may come back, byte for byte
  };
  const std::vector<Row> rows = {
      {invoke("card_status"), {e2e::replies::kCardStatus}},
      {invoke("pin_attempts"), {e2e::replies::kPinAttempts}},
      {invoke("open_signed_pdf"), {e2e::replies::kNothingSigned}},
      {invoke("reveal_signed_pdf"), {e2e::replies::kNothingSigned}},
      {invoke("card_statu"), {e2e::replies::unknown_command("card_statu")}},
      {invoke("card_panel"), {panel, panel_later}},  // the keychain and the readers, off the main thread
      {invoke("check_pin_attempts"), {e2e::replies::kPinAttempts}},  // the card itself
  };
  // Which row each call takes: mostly the quick ones, the panel every tenth, the card every 500th.
  std::vector<int> order;
  for (int i = 0; i < 500; ++i) order.push_back(i == 0 ? 6 : i % 10 == 9 ? 5 : i % 5);
  Json table = Json::array();
  for (const auto& r : rows) table.push_back({{"message", r.message}, {"texts", r.texts}});

  constexpr int kCalls = 20'000, kBatch = 5'000;
  driver_->set_script_timeout(600s);
  int answered = 0, wrong = 0;
  Json first_wrong = Json::array();
  for (int from = 0; from < kCalls; from += kBatch) {
    const Json got = driver_->execute(
        "const table = " + table.dump() + ", order = " + Json(order).dump() + ";"
        "const from = " + std::to_string(from) + ", count = " + std::to_string(kBatch) + R"(;
        const ipc = window.webkit.messageHandlers.ipc;
        let answered = 0, wrong = 0;
        const first = [];
        for (let i = from; i < from + count; ++i) {
          const row = table[order[i % order.length]];
          let text, seen;
          try {
            text = await ipc.postMessage(row.message);
            answered++;
            seen = JSON.stringify(JSON.parse(text));  // what the bridge hands on, written again
          } catch (e) {
            seen = 'failed: ' + e;
          }
          if (typeof text !== 'string' || !row.texts.includes(text) || seen !== text) {
            wrong++;
            if (first.length < 10) first.push({call: i, command: row.message.command, text: String(text), seen});
          }
        }
        return {answered, wrong, first};)");
    answered += got.value("answered", 0);
    wrong += got.value("wrong", 0);
    for (const auto& f : got.value("first", Json::array()))
      if (first_wrong.size() < 10) first_wrong.push_back(f);
    ASSERT_EQ(got.value("answered", 0), kBatch) << "calls " << from << "+: " << got.dump();
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(wrong, 0) << first_wrong.dump(1);
  // Still there, and the page still shows the card.
  EXPECT_EQ(driver_->execute("return window.webkit.messageHandlers.ipc.postMessage("
                             "{kind: 'invoke', command: 'card_status', args: {}});"),
            e2e::replies::kCardStatus);
  EXPECT_TRUE(wait_card_ready().is_string());
  EXPECT_EQ(env_->questions(), 0u);
}

TEST_F(Program, TheSignTabFromPickToResultWithTheBoxWhereThePreviewPutIt) {
  start();
  const Json holder = wait_card_ready();
  ASSERT_TRUE(holder.is_string());
  open_sign_tab();

  const fs::path source = source_pdf();
  const fs::path target = dir_ / "out" / "firmado.pdf";
  plan_dialogs("path " + source.string() + "\npath " + target.string() + "\n");
  driver_->click("[data-testid=sign-start] button");
  ASSERT_EQ(driver_->wait_for("document.querySelector('[data-testid=doc-name]')?.textContent"),
            "Contrato de prueba.PDF");

  // The first of two pages (the selector starts at the last) and the top left corner.
  EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=page-select]').value;"), "2");
  driver_->click("[data-testid=page-select] option[value='1']");
  ASSERT_EQ(driver_->wait_for("document.querySelector('[data-testid=page-select]').value === '1'"), true);
  driver_->click("[data-testid=position-grid] button:nth-child(1)");
  ASSERT_EQ(driver_->wait_for("document.querySelector('[data-testid=position-grid] button:nth-child(1)')"
                              ".getAttribute('aria-pressed') === 'true'"),
            true);
  const Json place = driver_->execute(
      "const s = document.querySelector('[data-testid=preview-box]').style;"
      "return [s.left, s.bottom, s.width, s.height].map(parseFloat);");
  ASSERT_EQ(place.size(), 4u) << place;

  env_->plan("pin " + card_host::dnie().holder.pin + "\n");
  env_->questions();
  driver_->click("[data-testid=sign-document] > div:last-child > button");
  ASSERT_EQ(driver_->wait_for("!!document.querySelector('[data-testid=sign-result]')", 120s), true)
      << driver_->execute("return document.body.innerText;");
  EXPECT_EQ(env_->questions(), 1u);

  const std::string signed_text = driver_->text("[data-testid=signed-text]");
  EXPECT_NE(signed_text.find("firmado.pdf"), std::string::npos) << signed_text;
  EXPECT_NE(signed_text.find("out"), std::string::npos) << signed_text;
  EXPECT_EQ(driver_->text("[data-testid=result-signer]"), holder.get<std::string>());

  // The dialogs as the command asked them.
  const auto log = dialog_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["dialog"], "pick");
  EXPECT_EQ(log[0]["filter"], (Json{{"name", "PDF"}, {"extensions", {"pdf"}}}));
  EXPECT_EQ(log[1]["dialog"], "save");
  EXPECT_EQ(log[1]["startFolder"], source.parent_path().string());
  const std::string proposed = log[1]["proposedName"].get<std::string>();
  EXPECT_TRUE(proposed.starts_with("Contrato de prueba")) << proposed;
  EXPECT_TRUE(proposed.ends_with(".pdf")) << proposed;
  EXPECT_EQ(proposed.find(".PDF"), std::string::npos) << proposed;

  ASSERT_TRUE(fs::exists(target));
  expect_valid_for_pdfsig(target);

  // The box on page 1 where the preview drew it: at 72 dpi a pixel is a point.
  const fs::path image = dir_ / "page";
  ASSERT_EQ(run("pdftoppm -r 72 -gray -f 1 -l 1 -singlefile " + shell_quote(target.string()) + " " +
                shell_quote(image.string()) + " && mv " + shell_quote(image.string() + ".pgm") + " " +
                shell_quote(image.string() + ".done"))
                .status,
            0);
  auto px = read_pgm(image.string() + ".done");
  ASSERT_TRUE(px);
  ASSERT_EQ(px->width, 595);
  ASSERT_EQ(px->height, 842);
  const double left = place[0].get<double>() / 100 * 595, bottom = place[1].get<double>() / 100 * 842;
  const double width = place[2].get<double>() / 100 * 595, height = place[3].get<double>() / 100 * 842;
  const double top = 842 - bottom - height;  // image rows run down from the top
  int x0 = px->width, y0 = px->height, x1 = -1, y1 = -1;
  for (int y = 0; y < px->height; ++y)
    for (int x = 0; x < px->width; ++x)
      if (px->gray[static_cast<std::size_t>(y) * px->width + x] < 160) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  ASSERT_GE(x1, 0) << "nothing drawn on page 1";
  // Everything drawn lies inside the expected rectangle, and the frame reaches its edges.
  EXPECT_GE(x0, std::floor(left) - 1);
  EXPECT_GE(y0, std::floor(top) - 1);
  EXPECT_LE(x1, std::ceil(left + width) + 1);
  EXPECT_LE(y1, std::ceil(top + height) + 1);
  EXPECT_LE(x0, left + 3);
  EXPECT_LE(y0, top + 3);
  EXPECT_GE(x1, left + width - 3);
  EXPECT_GE(y1, top + height - 3);
  EXPECT_LT(left, 100);  // top left, as chosen
  EXPECT_LT(top, 100);

  // Reveal: the file manager on the session bus is asked to show the file.
  std::string open;
  {
    fake_desktop::FileManager manager;
    driver_->click("[data-testid=sign-result] button:nth-of-type(1)");
    ASSERT_TRUE(manager.wait_calls(1, 10s));
    EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{
                                   {"ShowItems", ovek_system::launch::file_uri(target), ""}}));
  }
  EXPECT_EQ(tool_args("files"), "");  // the file manager answered

  // Open: the default PDF application is started and keeps running; the command has answered
  // and the page's commands go on being answered meanwhile.
  const Json opened = driver_->execute(
      "return window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: 'open_signed_pdf', args: {}});");
  EXPECT_EQ(Json::parse(opened.get<std::string>()), (Json{{"ok", true}, {"value", nullptr}})) << opened;
  for (int i = 0; i < 100 && (open = read_text(dir_ / "tools/viewer.args")).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open, target.string() + "\n--\n");
  for (int i = 0; i < 3; ++i) {
    const Json panel = driver_->execute(
        "return window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: 'card_panel', args: {}});");
    EXPECT_EQ(Json::parse(panel.get<std::string>())["ok"], true) << panel;
  }
  const std::string viewer_pid = read_text(dir_ / "tools/viewer.pids");
  ASSERT_FALSE(viewer_pid.empty());
  EXPECT_EQ(kill(std::stoi(viewer_pid), 0), 0) << "the viewer ended before the commands were answered";
  // The page's own button answers as well while the viewer runs.
  driver_->click("[data-testid=sign-result] button:nth-of-type(2)");
  for (int i = 0; i < 100 && read_text(dir_ / "tools/viewer.args").find("--\n" + target.string()) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tool_args("viewer"), target.string() + "\n--\n" + target.string() + "\n--\n");

  // No file manager: reveal opens the folder instead.
  driver_->click("[data-testid=sign-result] button:nth-of-type(1)");
  for (int i = 0; i < 100 && (open = read_text(dir_ / "tools/files.args")).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open, target.parent_path().string() + "\n--\n");
  EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=sign-error]');"));
}

TEST_F(Program, TheRealFileChoosersAnsweredByKeyboard) {
  start(/*planned_dialogs=*/false);
  ASSERT_TRUE(wait_card_ready().is_string());
  const fs::path source = source_pdf();
  const fs::path target = dir_ / "out" / "tecleado.pdf";

  auto answer = [&](const fs::path& path, bool save) {
    const std::string id = wait_for_dialog(30s);
    if (id.empty()) return false;
    run("xdotool windowfocus --sync " + id);
    std::this_thread::sleep_for(300ms);
    if (save) {
      run("xdotool key --clearmodifiers ctrl+a");
    } else {
      run("xdotool key --clearmodifiers ctrl+l");
    }
    std::this_thread::sleep_for(200ms);
    run("xdotool type --delay 15 " + shell_quote(path.string()));
    std::this_thread::sleep_for(300ms);
    run("xdotool key Return");
    return true;
  };

  // The page's commands, their promises kept in the page while the dialogs are answered.
  driver_->execute(
      "window.__picked = undefined;"
      "window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: 'pick_pdf', args: {}})"
      ".then((r) => { window.__picked = r; }); return 1;");
  ASSERT_TRUE(answer(source, false)) << "no open dialog";
  const Json picked = reply_json(driver_->wait_for("window.__picked"));
  ASSERT_TRUE(picked.is_object()) << picked;
  ASSERT_EQ(picked["value"]["path"], source.string()) << picked;
  EXPECT_EQ(picked["value"]["pages"].size(), 2u);

  env_->plan("pin " + card_host::dnie().holder.pin + "\n");
  const Json request = {{"path", source.string()},
                        {"page", 2},
                        {"rect", {{"x", 319}, {"y", 36}, {"width", 240}, {"height", 60}}},
                        {"suggestedName", "Contrato de prueba-firmado.pdf"},
                        {"labels", {{"signedBy", "Firmado por"}, {"date", "Fecha"}}}};
  driver_->execute(
      "window.__signed = undefined;"
      "window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: 'sign_pdf', args: {request: " +
      request.dump() + "}}).then((r) => { window.__signed = r; }); return 1;");
  ASSERT_TRUE(answer(target, true)) << "no save dialog";
  const Json signed_reply = reply_json(driver_->wait_for("window.__signed", 120s));
  ASSERT_TRUE(signed_reply.is_object()) << signed_reply;
  ASSERT_EQ(signed_reply["ok"], true) << signed_reply;
  EXPECT_EQ(signed_reply["value"]["path"], target.string()) << signed_reply;
  EXPECT_EQ(signed_reply["value"]["name"], "tecleado.pdf");
  expect_valid_for_pdfsig(target);
}

}  // namespace
