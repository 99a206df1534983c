#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>

#include "dnie_core/apdu.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using dnie_core::test::h;

namespace {

// Answers each command from a script and records what was sent. A command that the
// script does not expect fails the test.
class ScriptedTransport : public transport::CardTransport {
 public:
  struct Step {
    Bytes expect;
    Result<Bytes> reply;
  };
  explicit ScriptedTransport(std::deque<Step> steps) : steps_(std::move(steps)) {}

  Result<Bytes> transmit(ByteView command) override {
    sent.emplace_back(command.begin(), command.end());
    if (steps_.empty()) {
      ADD_FAILURE() << "unexpected command " << test::hex(command);
      return std::unexpected(Error::ChannelLost);
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    EXPECT_EQ(test::hex(command), test::hex(step.expect));
    return step.reply;
  }
  std::size_t pending() const { return steps_.size(); }

  std::vector<Bytes> sent;

 private:
  std::deque<Step> steps_;
};

const Bytes kCommand = h("00B0000000");
Bytes get_response(std::uint8_t le) { return Bytes{0x00, 0xC0, 0x00, 0x00, le}; }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TransmitWithGetResponse, Cases) {
  struct Case {
    std::string name;
    std::deque<ScriptedTransport::Step> script;
    Result<Bytes> expected;
  };
  const Bytes sixteen = repeat(0xAB, 16);
  std::vector<Case> cases;
  cases.push_back({"plain 9000", {{kCommand, h("9000")}}, h("9000")});
  cases.push_back({"error status is returned, not judged", {{kCommand, h("6A82")}}, h("6A82")});
  cases.push_back({"61 10 then 16 bytes",
                   {{kCommand, h("6110")}, {get_response(0x10), cat(sixteen, h("9000"))}},
                   cat(sixteen, h("9000"))});
  cases.push_back({"61 00 asks for 256 bytes",
                   {{kCommand, h("6100")}, {get_response(0x00), cat(repeat(1, 256), h("9000"))}},
                   cat(repeat(1, 256), h("9000"))});
  cases.push_back({"data before 61xx is kept, chain of three",
                   {{kCommand, h("0102 6103")},
                    {get_response(0x03), h("030405 6102")},
                    {get_response(0x02), h("0607 6283")}},
                   h("0102 030405 0607 6283")});
  cases.push_back({"one-byte reply", {{kCommand, h("90")}}, h("90")});
  cases.push_back({"empty reply", {{kCommand, Bytes{}}}, Bytes{}});
  cases.push_back({"one-byte reply to GET RESPONSE",
                   {{kCommand, h("AA6101")}, {get_response(0x01), h("61")}},
                   h("AA61")});
  cases.push_back({"transport error on the command",
                   {{kCommand, std::unexpected(Error::NoCard)}},
                   std::unexpected(Error::NoCard)});
  cases.push_back({"transport error on GET RESPONSE",
                   {{kCommand, h("6104")}, {get_response(0x04), std::unexpected(Error::ChannelLost)}},
                   std::unexpected(Error::ChannelLost)});
  {
    // The 15th GET RESPONSE may still end the chain.
    Case c{"15 GET RESPONSE is the most that succeeds", {{kCommand, h("6101")}}, {}};
    Bytes data;
    for (int i = 1; i <= 14; ++i) {
      c.script.push_back({get_response(0x01), Bytes{static_cast<std::uint8_t>(i), 0x61, 0x01}});
      data.push_back(static_cast<std::uint8_t>(i));
    }
    c.script.push_back({get_response(0x01), h("FF9000")});
    c.expected = cat(data, h("FF9000"));
    cases.push_back(std::move(c));
  }
  {
    // A 16th GET RESPONSE is sent and its answer discarded, even a final one.
    Case c{"16th GET RESPONSE fails", {{kCommand, h("6101")}}, std::unexpected(Error::ChannelLost)};
    for (int i = 1; i <= 15; ++i) c.script.push_back({get_response(0x01), h("006101")});
    c.script.push_back({get_response(0x01), h("9000")});
    cases.push_back(std::move(c));
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t steps = c.script.size();
    ScriptedTransport t(std::move(c.script));
    const Result<Bytes> got = apdu::transmit_with_get_response(t, kCommand);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(test::hex(*got), test::hex(*c.expected));
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    EXPECT_EQ(t.pending(), 0u);
    EXPECT_EQ(t.sent.size(), steps);
  }
}

TEST(TransmitWithGetResponse, EndlessChainStopsAfterSixteenGetResponses) {
  class Endless : public transport::CardTransport {
   public:
    Result<Bytes> transmit(ByteView command) override {
      commands.emplace_back(command.begin(), command.end());
      return h("0061FF");
    }
    std::vector<Bytes> commands;
  } t;
  const Result<Bytes> got = apdu::transmit_with_get_response(t, kCommand);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::ChannelLost);
  ASSERT_EQ(t.commands.size(), 17u);
  for (std::size_t i = 1; i < t.commands.size(); ++i) EXPECT_EQ(t.commands[i], get_response(0xFF));
}

TEST(SelectMasterFile, Cases) {
  const Bytes select = h("00A4000C023F00");
  struct Case {
    std::string name;
    Result<Bytes> reply;
    std::optional<Error> error;
  } cases[] = {
      {"9000", h("9000"), std::nullopt},
      {"data before 9000 is ignored", h("6F02AABB9000"), std::nullopt},
      {"6A82", h("6A82"), Error::UnsupportedCard},
      {"61xx is not followed", h("6110"), Error::UnsupportedCard},
      {"9001", h("9001"), Error::UnsupportedCard},
      {"one byte", h("90"), Error::ChannelLost},
      {"empty", Bytes{}, Error::ChannelLost},
      {"transport error", std::unexpected(Error::NoReader), Error::NoReader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t({{select, c.reply}});
    const Result<void> got = apdu::select_master_file(t);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(t.sent.size(), 1u);
  }
}

TEST(SplitTlv, Cases) {
  struct Case {
    std::string input;
    bool ok;
    std::uint8_t tag = 0;
    std::string value{}, element{}, rest{};
  } cases[] = {
      {"", false},
      {"30", false},
      {"3000", true, 0x30, "", "3000", ""},
      {"3080", false},
      {"3083000001AA", false},
      {"30FF", false},
      {"30050102", false},
      {"300201", false},
      {"0401AA", true, 0x04, "AA", "04 01 AA", ""},
      {"87 81 05 0102030405 AABB", true, 0x87, "0102030405", "878105 0102030405", "AABB"},
      {"30 82 00 01 05", true, 0x30, "05", "30820001 05", ""},
      {"3081", false},
      {"308100", true, 0x30, "", "308100", ""},
      {"3082", false},
      {"308201", false},
      {"30820000FF", true, 0x30, "", "30820000", "FF"},
      {"3081 02 AA", false},
      {"FF01AABBCC", true, 0xFF, "AA", "FF01AA", "BBCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes in = h(c.input);
    const auto tlv = apdu::split_tlv(in);
    ASSERT_EQ(tlv.has_value(), c.ok);
    if (!tlv) continue;
    EXPECT_EQ(tlv->tag, c.tag);
    EXPECT_EQ(test::hex(tlv->value), test::hex(h(c.value)));
    EXPECT_EQ(test::hex(tlv->element), test::hex(h(c.element)));
    EXPECT_EQ(test::hex(tlv->rest), test::hex(h(c.rest)));
    // The views point into the input: nothing is copied.
    EXPECT_EQ(tlv->element.data(), in.data());
    EXPECT_EQ(tlv->rest.data(), in.data() + tlv->element.size());
  }
}

TEST(SplitTlv, LongestElement) {
  Bytes in = h("0482FFFF");
  in.resize(4 + 0xFFFF, 0x5A);
  in.push_back(0x01);
  const auto tlv = apdu::split_tlv(in);
  ASSERT_TRUE(tlv);
  EXPECT_EQ(tlv->value.size(), 0xFFFFu);
  EXPECT_EQ(tlv->rest.size(), 1u);
  in.resize(in.size() - 2);
  EXPECT_FALSE(apdu::split_tlv(in));
}

}  // namespace
