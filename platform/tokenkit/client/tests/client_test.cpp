// The wire format both ways and its strict parsing, the socket folder's checks, and the
// client's behaviour when nothing or something odd answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testkit/env.hpp"
#include "testkit/temp_dir.hpp"
#include "ovek_system/folders.hpp"
#include "tokend/client.hpp"
#include "tokend/io.hpp"
#include "tokend/wire.hpp"

namespace fs = std::filesystem;
namespace wire = tokend::wire;
using wire::Bytes;

namespace {

// Encoding runs no environment check, so tests can build bodies that the parser is then expected
// to refuse.
Bytes body_of(const wire::Request& r) { return wire::encode_request(r); }

// An environment that passes `valid_environment`: a path is fine in XAUTHORITY, though not in a
// locale name, and an empty value such as LC_ALL's counts as valid. Its DISPLAY differs from the
// one the last test sets, which lets that test tell the two environments apart.
const wire::Environment kDesktop = {{"DISPLAY", ":7"},
                                    {"XAUTHORITY", "/run/user/1000/.Xauthority"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                    {"LANG", "es_ES.UTF-8"},
                                    {"LC_ALL", ""}};

// Sends each request through encode, parse and encode again and compares the bytes, which needs no
// equality operator on the request types.
TEST(Wire, RequestsRoundTrip) {
  const wire::Sign sign{"com.velmora.tarnveil.token:dnie-0011223344556677", std::string("dnie.key.signing"),
                        std::string(tokend::kAlgorithmPKCS1v15SHA256), Bytes(32, 0xAB), kDesktop};
  // The smallest form of a signing request: a numeric, negative key identifier, with no data and
  // no environment. It shows that the sign survives and that empty fields keep their place.
  const wire::Sign numeric{"t", std::int64_t{-1}, "a", {}, {}};
  const wire::Authenticate login{"t", std::string("dnie.key.authentication"), {{"WAYLAND_DISPLAY", "wayland-0"}}};
  for (const wire::Request& r : std::vector<wire::Request>{
           wire::Hello{7}, wire::ListTokens{}, wire::ListItems{"x:y"}, wire::FindIdentities{}, sign, numeric,
           wire::ListSlots{}, login, wire::Authenticate{"t", std::string("k"), {}},
           wire::PinAttempts{"t", std::string("dnie.key.signing")}}) {
    auto parsed = wire::parse_request(body_of(r));
    ASSERT_TRUE(parsed) << wire::describe(parsed.error());
    // The index tells which request type came back, so a body parsed as the wrong type is caught
    // before its bytes are compared.
    EXPECT_EQ(parsed->index(), r.index());
    EXPECT_EQ(wire::encode_request(*parsed), body_of(r));
  }
  // Comparing bytes can't notice a field that the encoder itself leaves out, since both encodings
  // would lack it. So the fields that matter are also compared with the values that went in.
  auto parsed = wire::parse_request(body_of(sign));
  const auto& s = std::get<wire::Sign>(*parsed);
  EXPECT_EQ(s.token_id, sign.token_id);
  EXPECT_EQ(s.key_id, sign.key_id);
  EXPECT_EQ(s.algorithm, sign.algorithm);
  EXPECT_EQ(s.data, sign.data);
  EXPECT_EQ(s.environment, kDesktop);
  EXPECT_EQ(std::get<wire::Sign>(*wire::parse_request(body_of(numeric))).key_id,
            wire::ObjectId(std::int64_t{-1}));
  EXPECT_EQ(std::get<wire::Authenticate>(*wire::parse_request(body_of(login))).environment, login.environment);
}

// The environment a request carries is the display and the locale, nothing that would make
// the PIN dialog run other code or read other files.
TEST(Wire, AnEnvironmentOutsideTheDisplayAndLocaleIsRefused) {
  // Each row breaks one rule. Where a row has two entries, the first is valid on its own, so one
  // bad entry is enough to refuse the whole environment.
  struct Case {
    const char* what;
    wire::Environment environment;
  } cases[] = {
      {"another variable", {{"LD_PRELOAD", "/tmp/evil.so"}}},
      {"a module list", {{"DISPLAY", ":0"}, {"GTK_MODULES", "evil"}}},
      {"a name twice", {{"DISPLAY", ":0"}, {"DISPLAY", ":1"}}},
      {"a line break", {{"DISPLAY", ":0\nLD_PRELOAD=/tmp/x"}}},
      {"a control character", {{"LANG", std::string("C\x01")}}},
      {"a locale that is a path", {{"LC_MESSAGES", "../../tmp/messages"}}},
      {"a value too long", {{"XAUTHORITY", std::string(wire::kMaxEnvironmentValue + 1, 'x')}}},
      {"a lower-case name", {{"display", ":0"}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(wire::valid_environment(c.environment)) << c.what;
    // Signing and authenticating both carry an environment, so each bad one goes through both
    // parsers. The rest of the body is well formed, which is why the expected error is `BadValue`
    // and not `Truncated`.
    for (const Bytes& body : {body_of(wire::Sign{"t", std::string("k"), "a", {}, c.environment}),
                              body_of(wire::Authenticate{"t", std::string("k"), c.environment})}) {
      auto parsed = wire::parse_request(body);
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), wire::ParseError::BadValue) << c.what;
    }
  }
  EXPECT_TRUE(wire::valid_environment(kDesktop));
  // The limit is inclusive: a value of exactly `kMaxEnvironmentValue` bytes passes, while the
  // table above has one byte more and fails.
  EXPECT_TRUE(wire::valid_environment({{"XAUTHORITY", std::string(wire::kMaxEnvironmentValue, 'x')}}));
  // A count of entries that cannot fit is refused before anything is read for it.
  Bytes body = body_of(wire::Authenticate{"t", std::string("k"), {}});
  // With an empty environment the last four bytes of the body are its entry count. Setting them to
  // 0xFF claims 2^32-1 entries with no bytes behind them, which has to end as `Truncated` and not
  // as a huge allocation.
  for (int i = 1; i <= 4; ++i) body[body.size() - i] = 0xFF;
  auto parsed = wire::parse_request(body);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), wire::ParseError::Truncated);
  // A version-1 body (no environment at all) no longer parses.
  Bytes old = body_of(wire::Sign{"t", std::string("k"), "a", {1}, {}});
  // Cuts off the four-byte entry count, zero here, so that the body ends right after the data.
  old.resize(old.size() - 4);
  EXPECT_FALSE(wire::parse_request(old));
}

TEST(Wire, MalformedRequestsAreRefused) {
  // The layout that the offsets below rely on: 1 byte of op, 4+3 for "tok", 1 tag byte and 4+3 for
  // "key", 4+3 for "alg", 4+3 for the data and 4 for the entry count, 34 bytes in all. Changing a
  // field here moves those offsets.
  const Bytes sign = body_of(wire::Sign{"tok", std::string("key"), "alg", Bytes{1, 2, 3}, {}});
  Bytes long_text = body_of(wire::ListItems{"abc"});
  // Lengths are four bytes, highest first, and follow the op at index 0, so index 4 holds the
  // lowest byte of the length.
  long_text[4] = 4;  // the text's length says 4, 3 bytes follow
  Bytes bad_id = sign;
  // Skips the op, the length of "tok" and its three letters, which gives index 8, the tag of the
  // key identifier.
  bad_id[1 + 4 + 3] = 2;  // an identifier tag that is neither text nor number
  // The largest possible length with no text after it. A bounds check that added it to the
  // position in 32 bits would wrap round, 5 + (2^32-1) giving 4, and let it through.
  Bytes huge = {static_cast<std::uint8_t>(wire::Op::ListItems), 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes trailing = body_of(wire::ListTokens{});
  trailing.push_back(0);
  struct Case {
    const char* what;
    Bytes body;
    wire::ParseError error;
  } cases[] = {
      {"empty", {}, wire::ParseError::Empty},
      {"unknown op", {0x77}, wire::ParseError::UnknownOp},
      {"op 0", {0x00}, wire::ParseError::UnknownOp},
      {"hello cut short", {1, 0, 0}, wire::ParseError::Truncated},
      {"text longer than the body", long_text, wire::ParseError::Truncated},
      {"length 2^32-1", huge, wire::ParseError::Truncated},
      {"bad identifier tag", bad_id, wire::ParseError::BadValue},
      {"sign without data", Bytes(sign.begin(), sign.end() - 11), wire::ParseError::Truncated},
      {"byte after the last field", trailing, wire::ParseError::TrailingBytes},
  };
  for (const Case& c : cases) {
    auto parsed = wire::parse_request(c.body);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
  // Every proper prefix of a valid request is refused.
  for (std::size_t n = 1; n < sign.size(); ++n) {
    EXPECT_FALSE(wire::parse_request(std::span(sign.data(), n))) << n;
  }
}

TEST(Wire, RepliesRoundTripAndErrorsCarryTheirCode) {
  // The three items differ in what they leave empty: `cert` has no list at the end, and `bare` has
  // no label, no bytes and a numeric identifier. A missing label has to come back as `nullopt`,
  // not as an empty text.
  wire::Item cert{wire::ItemKind::Certificate, std::string("dnie.certificate.signing"), "DNIe signing",
                  Bytes{0x30, 0x82}, 0, {}};
  wire::Item key{wire::ItemKind::Key, std::string("dnie.key.signing"), "DNIe signing", Bytes{0x30},
                 wire::kCanSign, {{2, std::string("PIN.signing")}}};
  wire::Item bare{wire::ItemKind::Key, std::int64_t{5}, std::nullopt, {}, 0, {{2, std::int64_t{9}}}};
  auto items = wire::parse_items_reply(wire::encode_reply(std::vector<wire::Item>{cert, key, bare}));
  ASSERT_TRUE(items);
  // `ElementsAre` also checks the number of items and their order.
  EXPECT_THAT(*items, ::testing::ElementsAre(cert, key, bare));

  std::vector<wire::TokenInfo> tokens{{"c:dnie-1", "dnie-1", "Virtual PCD 00 00"}};
  EXPECT_EQ(wire::parse_tokens_reply(wire::encode_reply(tokens)), tokens);
  std::vector<wire::Identity> ids{{"c:dnie-1", std::string("c"), std::string("k"), "L", Bytes{1}}};
  EXPECT_EQ(wire::parse_identities_reply(wire::encode_reply(ids)), ids);
  EXPECT_EQ(wire::parse_signature_reply(wire::encode_signature(Bytes{9, 8})), (Bytes{9, 8}));
  // The second slot's last text is empty and must come back as such, without the slot being
  // dropped.
  std::vector<wire::SlotInfo> slots{{"Virtual PCD 00 00", "c:dnie-1"}, {"Other 00 00", ""}};
  EXPECT_EQ(wire::parse_slots_reply(wire::encode_reply(slots)), slots);
  EXPECT_TRUE(wire::parse_ok_reply(wire::encode_ok()));
  // The tries left: what a PIN can have, or no reply of ours.
  for (const wire::PinAttemptsReply a : {wire::PinAttemptsReply{3, 3}, wire::PinAttemptsReply{0, 3}}) {
    EXPECT_EQ(wire::parse_pin_attempts_reply(wire::encode_reply(a)), a);
  }
  // These bodies have the right shape but impossible numbers: 4 tries left out of 3, and a maximum
  // of 0. Since {0, 3} is accepted above, it is the maximum that may not be zero, not the tries
  // left.
  for (const wire::PinAttemptsReply a : {wire::PinAttemptsReply{4, 3}, wire::PinAttemptsReply{0, 0}}) {
    EXPECT_EQ(wire::parse_pin_attempts_reply(wire::encode_reply(a)), std::unexpected(wire::kMalformed));
  }
  EXPECT_EQ(wire::parse_pin_attempts_reply(wire::encode_error(-1)), std::unexpected(-1));
  // A plain success carries no counts, so a reply of the wrong kind is refused instead of being
  // read as zero tries left.
  EXPECT_EQ(wire::parse_pin_attempts_reply(wire::encode_ok()), std::unexpected(wire::kMalformed));
  EXPECT_EQ(wire::parse_ok_reply(wire::encode_error(-4)), std::unexpected(-4));
  auto hello = wire::parse_hello_reply(wire::encode_reply(wire::HelloReply{wire::kVersion, 4242}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->pid, 4242u);

  // A negative status reaches the caller unchanged, whichever kind of reply was expected, so
  // callers can tell the host's own errors from `kMalformed`.
  for (std::int32_t code : {-4, -5, -7, -9}) {
    EXPECT_EQ(wire::parse_signature_reply(wire::encode_error(code)), std::unexpected(code));
    EXPECT_EQ(wire::parse_tokens_reply(wire::encode_error(code)), std::unexpected(code));
  }
  // A positive status, an error with more after it, or a result cut short is no reply.
  EXPECT_EQ(wire::parse_signature_reply(wire::encode_error(3)), std::unexpected(wire::kMalformed));
  Bytes error_plus = wire::encode_error(-5);
  error_plus.push_back(0);
  EXPECT_EQ(wire::parse_signature_reply(error_plus), std::unexpected(wire::kMalformed));
  Bytes cut = wire::encode_reply(tokens);
  cut.pop_back();
  EXPECT_EQ(wire::parse_tokens_reply(cut), std::unexpected(wire::kMalformed));
  // A count that cannot fit is refused before anything is built for it.
  Bytes many = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The first four bytes are a status of 0, for success, and the next four a count of 2^32-1 with
  // no item after it.
  EXPECT_EQ(wire::parse_items_reply(many), std::unexpected(wire::kMalformed));
}

// Points XDG_RUNTIME_DIR at a temporary folder, so that `runtime_folder()` and `Client::connect`
// meet there and not at the socket of a host running for the real user. GoogleTest builds a new
// fixture object for each test, so no test sees another's folder.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    env_.set("XDG_RUNTIME_DIR", dir_.string());
  }
  testkit::TempDir tmp_{"tokend-client-test"};
  testkit::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(TempFolder, TheSocketFolderIsPrivateAndOurOwn) {
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, dir_ / "tarnveil-tokend");
  struct stat st{};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly those of
  // the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened up by someone: made private again.
  ASSERT_EQ(chmod(folder->c_str(), 0755), 0);
  ASSERT_TRUE(tokend::runtime_folder());
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, wherever it points.
  fs::remove(*folder);
  // The target is an ordinary folder of the same user. A check that followed the link would find
  // nothing wrong with its owner, so the refusal has to come from looking at the link itself.
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", *folder);
  EXPECT_FALSE(tokend::runtime_folder());
  // Removes the link and not its target, which frees the name for the next case.
  fs::remove(*folder);

  // Giving a folder to another user takes root, so this case is skipped for anyone else. Root
  // could use the folder regardless of its mode, so the refusal must come from comparing owners.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::create_directory(*folder);
    ASSERT_EQ(chown(folder->c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto refused = tokend::runtime_folder();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(tokend::ErrorCode::CommunicationError));
  }
}

// Not /tmp, where any local user could take the name first: a folder in the user's own home,
// named after the machine, since a home may be shared by several.
TEST_F(TempFolder, WithoutTheRuntimeFolderItIsAFolderInTheUsersHome) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  // The lookup is set through a free function and isn't part of the fixture, so it would outlast
  // this test. The last line clears it.
  ovek_system::folders::set_home_lookup_for_testing([home] { return std::optional<fs::path>(home); });
  env_.unset("XDG_RUNTIME_DIR");
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  // On a long name `gethostname` may cut the result without ending it. The zeroed buffer and the
  // size of one less keep a final zero byte in place.
  char machine[256] = {};
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
  // The home was created empty, so `runtime_folder()` also has to create `.cache` on the way.
  EXPECT_EQ(*folder, home / ".cache" / ("tarnveil-tokend-" + std::string(machine)));
  struct stat st{};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  env_.set("XDG_RUNTIME_DIR", "relative/path");
  auto again = tokend::runtime_folder();  // only an absolute runtime folder counts
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *folder);

  // A user without a home has no folder at all, rather than one in a shared place.
  ovek_system::folders::set_home_lookup_for_testing([] { return std::optional<fs::path>(); });
  auto none = tokend::runtime_folder();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(tokend::ErrorCode::CommunicationError));
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
}

// Covers two ways to find no host: starting one isn't allowed, or the program to start doesn't
// exist. The same options object serves both, so the short connect time-out holds for the second
// attempt too.
TEST_F(TempFolder, NothingAnsweringAndNoStartIsACommunicationError) {
  tokend::ConnectOptions o;
  o.start_host = false;
  o.connect_timeout = std::chrono::milliseconds(100);
  auto c = tokend::Client::connect(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(tokend::ErrorCode::CommunicationError));

  o.start_host = true;
  o.host_program = dir_ / "no-such-host";
  c = tokend::Client::connect(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(tokend::ErrorCode::CommunicationError));
}

// A fake host on the socket that answers the greeting and then one scripted reply.
TEST_F(TempFolder, AHostThatAnswersNonsenseOrHangsUpGivesErrorsNotCrashes) {
  // This call creates the folder, so it has to come before `bind`, which fails if the parent
  // folder is missing.
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder);
  const fs::path path = *folder / tokend::kSocketName;
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the thread does, so a client that connects before `accept` runs waits
  // in the queue instead of being refused.
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread fake([&] {
    int c = accept(listener, nullptr, nullptr);
    auto hello = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
    tokend::io::write_all(c, wire::frame(wire::encode_reply(wire::HelloReply{wire::kVersion, 1})));
    auto req = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
    // The frame is whole and only its body is short: a status of 0 and then one byte of a
    // four-byte count. That is why the client reports `CorruptedData` here and
    // `CommunicationError` for the hang-up.
    tokend::io::write_all(c, wire::frame(Bytes{0, 0, 0, 0, 1}));  // a tokens reply cut short
    // Waits for the next request before closing, so the client loses the connection while it
    // expects an answer.
    req = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
    close(c);  // hangs up instead of answering
  });
  tokend::ConnectOptions o;
  o.start_host = false;
  auto client = tokend::Client::connect(o);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE(client->connected());
  auto tokens = client->tokens();
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().is(tokend::ErrorCode::CorruptedData));
  auto items = client->items("x");
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().is(tokend::ErrorCode::CommunicationError));
  EXPECT_FALSE(client->connected());
  // Once broken the connection stays closed.
  EXPECT_TRUE(client->identities().error().is(tokend::ErrorCode::CommunicationError));
  // Joined before the next thread starts, so that just one thread at a time accepts on the shared
  // listener.
  fake.join();

  // A call waiting for a reply that never comes returns when another thread shuts it down.
  std::thread silent([&] {
    int c = accept(listener, nullptr, nullptr);
    auto hello = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
    tokend::io::write_all(c, wire::frame(wire::encode_reply(wire::HelloReply{wire::kVersion, 1})));
    auto req = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
    char b;
    // Blocks without answering and keeps the connection open, so the client's call can't end
    // because the host hung up. It returns once the client's side is shut down.
    [[maybe_unused]] ssize_t n = read(c, &b, 1);  // until the client hangs up
    close(c);
  });
  auto waiting = tokend::Client::connect(o);
  ASSERT_TRUE(waiting);
  std::thread stopper([&] {
    // Gives the main thread time to send its request and start waiting, so that the shutdown
    // interrupts a call in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiting->shutdown();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = waiting->sign("t", std::string("k"), tokend::kAlgorithmPKCS1v15Raw, Bytes(51));
  // The shutdown comes after about 200 ms, so the bound leaves plenty of room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(tokend::ErrorCode::CommunicationError));
  EXPECT_FALSE(waiting->tokens());
  stopper.join();
  silent.join();
  close(listener);
}

// A fake host that answers the greeting as `version`, then serves `serve` on the connection.
class FakeHost {
 public:
  // The socket is bound and listening when the constructor returns, so a test may connect at once.
  // A client has to connect during the object's life: `accept` has no time-out, and the destructor
  // waits for the thread.
  FakeHost(const fs::path& socket, std::uint32_t version, std::function<void(int)> serve) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ::unlink(socket.c_str());
    // `bind` fails if the path exists, and closing a listener leaves its socket file behind.
    // Unlinking first lets one test run two hosts on the same path in turn. The checks are
    // `EXPECT_` because the `ASSERT_` macros can't be used in a constructor.
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    // `version` and `serve` are captured by value because the constructor's parameters are gone
    // while the thread still runs. What `serve` itself refers to must outlive this object.
    thread_ = std::thread([this, version, serve] {
      const int c = accept(listener_, nullptr, nullptr);
      auto hello = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
      tokend::io::write_all(c, wire::frame(wire::encode_reply(wire::HelloReply{version, 1})));
      serve(c);
      close(c);
    });
  }
  // Joins before closing, because the thread still uses the listener until `accept` has returned.
  ~FakeHost() {
    thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(TempFolder, AHostOfAnotherProtocolVersionIsRefused) {
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder);
  // Needs no further script, since the client is expected to give up on the greeting alone.
  FakeHost old(*folder / tokend::kSocketName, 1, [](int) {});
  tokend::ConnectOptions o;
  o.start_host = false;
  auto c = tokend::Client::connect(o);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, ::testing::HasSubstr("version 1"));
}

// What the client sends with a request that may ask for a PIN: its own display and locale
// (or the ones it was given), and it waits for such a reply longer than for the others.
TEST_F(TempFolder, PinRequestsCarryTheDisplayAndWaitLongerThanTheOthers) {
  env_.set("DISPLAY", ":42");
  env_.set("WAYLAND_DISPLAY", "wayland-1");
  env_.set("LANG", "es_ES.UTF-8");
  env_.set("LC_MESSAGES", "../not/a/locale");  // one the host would refuse stays behind
  env_.set("LD_PRELOAD", "");
  env_.set("GTK_MODULES", "x");
  const wire::Environment own = tokend::own_environment();
  auto has = [&](const std::string& name) {
    return std::any_of(own.begin(), own.end(), [&](const auto& e) { return e.first == name; });
  };
  EXPECT_TRUE(has("DISPLAY") && has("WAYLAND_DISPLAY") && has("LANG"));
  // `has` looks at names alone, so LD_PRELOAD would be noticed even with its empty value.
  // XDG_RUNTIME_DIR is set by the fixture, so its absence is a real check too.
  EXPECT_FALSE(has("LC_MESSAGES") || has("LD_PRELOAD") || has("GTK_MODULES") || has("XDG_RUNTIME_DIR"));
  // One bad entry makes the parser refuse the whole request, so an environment that failed here
  // would block signing altogether.
  EXPECT_TRUE(wire::valid_environment(own));

  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder);
  // Filled by the host's thread and read by the test without a lock. That works because the inner
  // block ends first, and the end of `FakeHost` joins the thread.
  std::vector<wire::Request> seen;
  {
    FakeHost host(*folder / tokend::kSocketName, wire::kVersion, [&](int c) {
      for (int i = 0; i < 3; ++i) {
        auto body = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
        // Ends the script when no request arrives. The size check after the block then fails,
        // before any missing element is read.
        if (!body) return;
        seen.push_back(*wire::parse_request(*body));
        // Each answer comes after the short time-out and within the long one.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The reply has to fit the request, as the client parses by what it asked for: an empty
        // list for tokens, a signature for signing, a plain success for authenticating.
        Bytes reply = wire::encode_reply(std::vector<wire::TokenInfo>{});
        if (std::holds_alternative<wire::Sign>(seen.back())) reply = wire::encode_signature(Bytes{7});
        if (std::holds_alternative<wire::Authenticate>(seen.back())) reply = wire::encode_ok();
        tokend::io::write_all(c, wire::frame(reply));
      }
    });
    tokend::ConnectOptions o;
    o.start_host = false;
    // The host's 400 ms lies between the two limits: over 150 ms, so `tokens()` gives up, and well
    // under 5 s, so the two PIN requests succeed. The greeting is answered before the script
    // starts and isn't delayed.
    o.reply_timeout = std::chrono::milliseconds(150);
    o.pin_reply_timeout = std::chrono::seconds(5);
    // Declared after the host and so destroyed before it. The connection is closed by the time the
    // host's destructor waits for its thread.
    auto client = tokend::Client::connect(o);
    ASSERT_TRUE(client) << client.error().message;
    auto signature = client->sign("t", std::string("k"), tokend::kAlgorithmPKCS1v15Raw, Bytes{1});
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_TRUE(client->authenticate("t", std::string("k")));
    EXPECT_FALSE(client->tokens());  // the short time-out
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<wire::Sign>(seen[0]).environment, own);
  EXPECT_EQ(std::get<wire::Authenticate>(seen[1]).environment, own);

  // Given one, the client sends that instead.
  seen.clear();
  {
    FakeHost host(*folder / tokend::kSocketName, wire::kVersion, [&](int c) {
      auto body = tokend::io::read_frame(c, std::chrono::seconds(5), std::chrono::seconds(5));
      if (!body) return;
      seen.push_back(*wire::parse_request(*body));
      tokend::io::write_all(c, wire::frame(wire::encode_ok()));
    });
    tokend::ConnectOptions o;
    o.start_host = false;
    // Differs from `own` both ways: DISPLAY is ":7" and not ":42", and WAYLAND_DISPLAY is absent.
    // The comparison at the end would therefore also catch a client that merged the two.
    o.environment = kDesktop;
    auto client = tokend::Client::connect(o);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->authenticate("t", std::string("k")));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<wire::Authenticate>(seen[0]).environment, kDesktop);
}

}  // namespace
