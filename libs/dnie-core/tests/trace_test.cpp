/*
 * Checks the text format for recorded card conversations and the classes that produce and consume
 * it. Recorded forwards commands to a transport and adds each answered exchange to a shared
 * Recording; taking from that yields a Trace, or its text, only if the sanitising rules accept it.
 * ReplayTransport goes the other way: it parses the text and then answers the same commands in the
 * same order. Parsing and replay accept traces that writing refuses, so several tests pair the two
 * directions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnie_core/trace.hpp"

using namespace dnie_core;
using namespace dnie_core::trace;

namespace {

const std::string H = std::string(kHeader) + "\n";

// Takes int values so that hex numbers and character literals such as '1' can be mixed without
// casts at each call.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
// Copies a constant that is exposed as a view into owned bytes, the form an Exchange stores.
Bytes arr(ByteView v) { return Bytes(v.begin(), v.end()); }

// The length byte 0C announces the 12 bytes of the application name, so the command has 5 + 12 =
// 17 bytes; the exchange text test relies on that total.
const Bytes kSelectPkcs15 = b({0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                               0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35});
const Bytes kOk = b({0x90, 0x00});

// ---- parsing

TEST(TraceParse, ErrorsCarryTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    TraceError error;
  } cases[] = {
      {"empty text", "", TraceError::Parse(1, "missing trace header")},
      {"only blank lines", "\n  \n\t\n", TraceError::Parse(1, "missing trace header")},
      {"two blanks after the hash", "#  Tarnveil APDU trace v1\n# flow: a\n",
       TraceError::Parse(1, "missing trace header")},
      {"lower-case header", "# tarnveil apdu trace v1\n# flow: a\n",
       TraceError::Parse(1, "missing trace header")},
      {"flow before header", "\n\n# flow: a\n" + H, TraceError::Parse(3, "missing trace header")},
      {"header alone", H, TraceError::Parse(1, "missing flow line")},
      {"header and blank lines", H + "\n\n", TraceError::Parse(3, "missing flow line")},
      {"header, no final line feed, blank", H + "   ", TraceError::Parse(2, "missing flow line")},
      {"upper-case flow", H + "# flow: Read-odf\n", TraceError::InvalidFlow()},
      {"nothing after the colon", H + "# flow:\n", TraceError::InvalidFlow()},
      {"only blanks after the colon", H + "# flow:   \n", TraceError::InvalidFlow()},
      {"underscore in flow", H + "# flow: read_odf\n", TraceError::InvalidFlow()},
      {"blank inside flow", H + "# flow: read odf\n", TraceError::InvalidFlow()},
      {"two flow lines", H + "# flow: a\n# flow: a\n",
       TraceError::Parse(3, "flow must be set once, before the first exchange")},
      {"second flow line is checked before its name", H + "# flow: a\n# flow: BAD\n",
       TraceError::Parse(3, "flow must be set once, before the first exchange")},
      {"flow after an exchange", H + "# flow: a\n> 00 A4 00 00\n< 90 00\n# flow: b\n",
       TraceError::Parse(5, "flow must be set once, before the first exchange")},
      {"flow while a command waits", H + "# flow: a\n> 00 A4 00 00\n# flow: b\n",
       TraceError::Parse(4, "flow must be set once, before the first exchange")},
      {"command before the flow", H + "> 00 A4 00 00\n< 90 00\n# flow: a\n",
       TraceError::Parse(2, "flow must be set once, before the first exchange")},
      {"response before the flow", H + "< 90 00\n", TraceError::Parse(2, "response without a command")},
      {"response after a complete exchange", H + "# flow: a\n> 00 A4 00 00\n< 90 00\n< 90 00\n",
       TraceError::Parse(5, "response without a command")},
      {"two commands in a row", H + "# flow: a\n> 00 A4 00 00\n\n> 00 A4 00 00\n",
       TraceError::Parse(5, "command without a response")},
      {"text ends after a command", H + "# flow: a\n> 00 A4 00 00\n",
       TraceError::Parse(3, "command without a response")},
      {"text ends after a command and blank lines", H + "# flow: a\n> 00 A4 00 00\n\n\n",
       TraceError::Parse(5, "command without a response")},
      {"comment line", H + "# flow: a\n# note\n", TraceError::Parse(3, "expected '# flow:', '>' or '<'")},
      {"flow marker without its blank", H + "#flow: a\n",
       TraceError::Parse(2, "expected '# flow:', '>' or '<'")},
      {"second header", H + "# flow: a\n" + H, TraceError::Parse(3, "expected '# flow:', '>' or '<'")},
      {"plain text", H + "# flow: a\nhello\n", TraceError::Parse(3, "expected '# flow:', '>' or '<'")},
      {"one-digit piece", H + "# flow: a\n> 0 A4\n",
       TraceError::Parse(3, "bytes must be two hex digits separated by spaces")},
      {"three-digit piece", H + "# flow: a\n> 00 A40\n",
       TraceError::Parse(3, "bytes must be two hex digits separated by spaces")},
      {"non-hex digit", H + "# flow: a\n> 00 A4 0G 00\n",
       TraceError::Parse(3, "bytes must be two hex digits separated by spaces")},
      {"signed piece", H + "# flow: a\n> +A 00 00 00\n",
       TraceError::Parse(3, "bytes must be two hex digits separated by spaces")},
      {"bad response bytes", H + "# flow: a\n> 00 A4 00 00\n< 9000\n",
       TraceError::Parse(4, "bytes must be two hex digits separated by spaces")},
      {"command marker alone", H + "# flow: a\n>\n", TraceError::Parse(3, "empty APDU")},
      {"response marker and blanks", H + "# flow: a\n> 00 A4 00 00\n<   \n",
       TraceError::Parse(4, "empty APDU")},
  };
  for (const auto& c : cases) {
    auto parsed = Trace::parse(c.text);
    // ASSERT stops here if a text was accepted, because reading error() from a successful result
    // is not allowed.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name << ": got " << parsed.error();
  }
}

TEST(TraceParse, AcceptsLooseSpacingAndLineEnds) {
  // Mixes line ends, leading tabs, lower-case digits, markers without a following blank and a last
  // line without a line feed. The literal is split after \xA0 because a hex escape takes in every
  // hex digit that follows, so the C0 of the command would otherwise become part of it.
  const std::string text =
      "\r\n\r\n  # Tarnveil APDU trace v1  \r\n"
      "# flow:read-odf\r\n"
      "\t>00 a4 00 00\r\n"
      "\r\n"
      "<  90\t00 \r\n"
      "> 00\xC2\xA0" "C0 00 00 02\n"  // a no-break space separates bytes too
      "< 6F 00 90 00";
  auto parsed = Trace::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->flow, "read-odf");
  ASSERT_EQ(parsed->exchanges.size(), 2u);
  EXPECT_EQ(parsed->exchanges[0], (Exchange{b({0x00, 0xA4, 0x00, 0x00}), kOk}));
  EXPECT_EQ(parsed->exchanges[1], (Exchange{b({0x00, 0xC0, 0x00, 0x00, 0x02}),
                                             b({0x6F, 0x00, 0x90, 0x00})}));
}

TEST(TraceParse, FlowWithoutExchangesParsesButIsNotWritten) {
  auto parsed = Trace::parse(H + "# flow: 0-a-9\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->flow, "0-a-9");
  EXPECT_TRUE(parsed->exchanges.empty());
  // A flow without exchanges is readable but has nothing worth storing, so writing reports it
  // under index 0 although no exchange 0 exists.
  auto text = Trace::to_text(*parsed);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), TraceError::Unsanitized(0, "trace has no exchanges"));
  EXPECT_EQ(text.error().message(), "exchange 0: trace has no exchanges");
}

TEST(TraceParse, ReadingDoesNotSanitise) {
  // A recorded VERIFY is readable (a hand-written test trace may hold one); only writing refuses.
  auto parsed = Trace::parse(H + "# flow: verify\n> 00 20 00 00 02 31 32\n< 63 C2\n");
  ASSERT_TRUE(parsed) << parsed.error();
  // The same trace that parsed above is refused by the check that to_text relies on.
  EXPECT_FALSE(Trace::check_sanitized(*parsed));
}

// ---- byte notation

TEST(TraceHex, WritesUpperCaseWithSingleSpaces) {
  EXPECT_EQ(hex(b({0x0A, 0xB0, 0x00, 0xFF})), "0A B0 00 FF");
  EXPECT_EQ(hex(b({0x5c})), "5C");
  EXPECT_EQ(hex({}), "");
}

TEST(TraceHex, ParseHexCases) {
  // Any run of blanks, tabs or vertical tabs separates pieces, and each piece must be exactly two
  // hex digits. "0x" and "-1" have the right length and would pass a lenient number parser, so
  // they prove that each character is checked.
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;  // none: the two-digit error
  } cases[] = {
      {" 00 a4 Ff 0b", b({0x00, 0xA4, 0xFF, 0x0B})},
      {"00", b({0x00})},
      {"00\t\t01  02\v03", b({0x00, 0x01, 0x02, 0x03})},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"00,01", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument is the line number, used just for the error text; 7 has to reappear in
    // the error below.
    auto got = parse_hex(c.text, 7);
    if (c.bytes) {
      ASSERT_TRUE(got) << "'" << c.text << "': " << got.error();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), TraceError::Parse(7, "bytes must be two hex digits separated by spaces"));
    }
  }
  // Text with no pieces at all gets its own message, not the two-digit one.
  auto empty = parse_hex(" \t ", 12);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "line 12: empty APDU");
}

TEST(TraceHex, EveryByteRoundTrips) {
  Bytes all(256);
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto back = parse_hex(hex(all), 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

// ---- texts of the value types

TEST(TraceTexts, ErrorAndExchangeTexts) {
  EXPECT_EQ(TraceError::Parse(3, "empty APDU").message(), "line 3: empty APDU");
  EXPECT_EQ(TraceError::InvalidFlow().message(),
            "invalid flow name: use lowercase letters, digits and '-'");
  EXPECT_EQ(TraceError::Unsanitized(2, "command shorter than 4 bytes").message(),
            "exchange 2: command shorter than 4 bytes");
  // Same number and same text, but one is a line and the other an exchange index, so the kind has
  // to take part in the comparison.
  EXPECT_NE(TraceError::Parse(3, "x"), TraceError::Unsanitized(3, "x"));

  Exchange e{kSelectPkcs15, kOk};
  // Shows sizes only, here the 17 command bytes and the two status bytes.
  EXPECT_EQ(debug_text(e), "Exchange(17 bytes -> 2 bytes)");
  std::ostringstream os;
  os << Exchange{b({0x00, 0x20, 0x00, 0x00, 0x02, 0x31, 0x32}), b({0x63, 0xC2})};
  EXPECT_EQ(os.str(), "Exchange(7 bytes -> 2 bytes)");  // never the bytes: a VERIFY carries a PIN
}

// ---- writing and sanitisation

TEST(TraceText, WritesTheExactForm) {
  // Fixes the written form byte for byte: upper-case digits, single blanks, no blank lines and a
  // final line feed. Stored traces depend on this form, so a change here is a change of the
  // format.
  Trace t{"read-odf", {{kSelectPkcs15, kOk}}};
  auto text = Trace::to_text(t);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "# Tarnveil APDU trace v1\n"
            "# flow: read-odf\n"
            "> 00 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35\n"
            "< 90 00\n");
}

// A device authentication as recorded from the reference card. Exchange 0 is the part that
// matters: its exact command and answer unlock the extended instruction list for the eight
// exchanges after it. The tests below insert and replace by index, so adding or reordering
// exchanges here shifts the indexes they expect.
Trace reference_trace() {
  return Trace{"device-auth",
               {
                   {arr(kGetChipInfo), arr(kReferenceChipInfo)},
                   {b({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), kOk},
                   {b({0x00, 0xB0, 0x00, 0x00, 0xFF}), b({0x7F, 0x21, 0x61, 0x10})},
                   {b({0x00, 0xC0, 0x00, 0x00, 0x10}), b({0x01, 0x02, 0x90, 0x00})},
                   {b({0x00, 0x22, 0x81, 0xB6, 0x04, 0x83, 0x02, 0x01, 0x02}), kOk},
                   {b({0x00, 0x2A, 0x00, 0xAE, 0x02, 0x7F, 0x21}), kOk},
                   {b({0x00, 0x88, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                       14, 15, 16}),
                    b({0xAA, 0x90, 0x00})},
                   {b({0x00, 0x84, 0x00, 0x00, 0x08}), b({1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00})},
                   {b({0x00, 0x82, 0x00, 0x00, 0x01, 0x55}), kOk},
               }};
}

TEST(TraceText, RoundTrips) {
  const Trace traces[] = {
      {"read-odf", {{kSelectPkcs15, kOk}}},
      {"get-response", {{b({0x00, 0xA4, 0x00, 0x00}), b({0x61, 0x02})},
                        {b({0x00, 0xC0, 0x00, 0x00, 0x02}), b({0x00, 0xFF, 0x90, 0x00})}}},
      reference_trace(),
  };
  for (const Trace& t : traces) {
    auto text = Trace::to_text(t);
    ASSERT_TRUE(text) << t.flow << ": " << text.error();
    EXPECT_EQ(text->back(), '\n');
    auto back = Trace::parse(*text);
    ASSERT_TRUE(back) << t.flow << ": " << back.error();
    // Nothing may be lost between the value and its text.
    EXPECT_EQ(*back, t) << t.flow;
    // Writing the parsed trace again must give the identical text, which shows that each trace has
    // a single written form.
    auto again = Trace::to_text(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
  }
}

// One trace and the verdict expected for it, shared by the tests for the basic and the extended
// list.
struct SanitizeCase {
  const char* name;
  Trace trace;
  std::optional<TraceError> error;  // none: accepted
};

// The cases also fix the order of the checks: flow name, then presence of exchanges, then for each
// exchange the command length, the class byte, the instruction and last the response. The one with
// class 80 and an empty response breaks two rules and must report the class.
TEST(TraceSanitize, BasicList) {
  // A PIN check with eight digits as data, the kind of command that must not reach a stored file.
  const Bytes verify = b({0x00, 0x20, 0x00, 0x00, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'});
  const SanitizeCase cases[] = {
      {"select and get response",
       {"a", {{kSelectPkcs15, b({0x61, 0x10})}, {b({0x00, 0xC0, 0x00, 0x00, 0x10}), kOk}}},
       std::nullopt},
      {"empty flow", {"", {{kSelectPkcs15, kOk}}}, TraceError::InvalidFlow()},
      {"upper-case flow", {"Read", {{kSelectPkcs15, kOk}}}, TraceError::InvalidFlow()},
      {"flow is judged before the exchanges", {"Read", {}}, TraceError::InvalidFlow()},
      {"no exchanges", {"a", {}}, TraceError::Unsanitized(0, "trace has no exchanges")},
      {"short command",
       {"a", {{kSelectPkcs15, kOk}, {b({0x00, 0xA4, 0x00}), kOk}}},
       TraceError::Unsanitized(1, "command shorter than 4 bytes")},
      {"secure messaging",
       {"a", {{b({0x0C, 0xA4, 0x00, 0x00, 0x03, 0x87, 0x01, 0x01}), kOk}}},
       TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored")},
      {"plaintext VERIFY", {"a", {{kSelectPkcs15, kOk}, {verify, kOk}}},
       TraceError::Unsanitized(1, "instruction not in the sanitization allowlist")},
      {"READ BINARY needs the reference card",
       {"a", {{b({0x00, 0xB0, 0x00, 0x00, 0xFF}), kOk}}},
       TraceError::Unsanitized(0, "instruction not in the sanitization allowlist")},
      {"certificate verification needs the reference card",
       {"a", {{b({0x00, 0x2A, 0x00, 0xAE, 0x01, 0x00}), kOk}}},
       TraceError::Unsanitized(0, "instruction not in the sanitization allowlist")},
      {"signature", {"a", {{b({0x00, 0x2A, 0x9E, 0x9A, 0x01, 0x00}), kOk}}},
       TraceError::Unsanitized(0, "instruction not in the sanitization allowlist")},
      {"response without status word",
       {"a", {{kSelectPkcs15, kOk}, {kSelectPkcs15, kOk}, {kSelectPkcs15, b({0x90})}}},
       TraceError::Unsanitized(2, "response without a status word")},
      {"command checks come before the response check", {"a", {{b({0x80, 0xA4, 0, 0}), {}}}},
       TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored")},
  };
  for (const auto& c : cases) {
    auto got = Trace::check_sanitized(c.trace);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": got " << got.error();
      // Writing must refuse with the very same error as the check, so there is no way to the text
      // that skips the rules.
      auto text = Trace::to_text(c.trace);
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), *c.error) << c.name;
    }
  }
}

TEST(TraceSanitize, ExtendedListOnlyForTheReferenceCard) {
  // Inserts before the given index, so the exchange under test has that index in the expected
  // error. Index 9 appends it after the nine existing ones.
  auto with = [](std::size_t index, Exchange e) {
    Trace t = reference_trace();
    t.exchanges.insert(t.exchanges.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
    return t;
  };
  // Swaps the opening exchange and keeps the rest, to show what no longer counts as the reference
  // card.
  auto first_replaced = [](Exchange e) {
    Trace t = reference_trace();
    t.exchanges[0] = std::move(e);
    return t;
  };
  Trace without_chip_info = reference_trace();
  // The selection moves up to index 0 and still passes the basic list, so the first refusal is
  // READ BINARY at index 1.
  without_chip_info.exchanges.erase(without_chip_info.exchanges.begin());
  Bytes other_reply = arr(kReferenceChipInfo);
  // A single changed bit is enough to make it another card.
  other_reply[3] ^= 0x01;
  Bytes longer_reply = arr(kReferenceChipInfo);
  // The reference answer is still contained in full, only shifted by one byte, so a comparison
  // that merely searches for it or checks its end would wrongly accept this one.
  longer_reply.insert(longer_reply.begin(), 0x00);
  // The exemption covers exchange 0 alone. The same GET CHIP INFO at index 1 is refused for its
  // class byte, and later commands must still be plaintext and on the list.
  const SanitizeCase cases[] = {
      {"reference card", reference_trace(), std::nullopt},
      {"PSO compute signature", with(3, {b({0x00, 0x2A, 0x9E, 0x9A, 0x01, 0x00}), kOk}),
       TraceError::Unsanitized(3, "only certificate verification (PSO 00 AE) may be stored")},
      {"PSO with P1 00 only", with(3, {b({0x00, 0x2A, 0x00, 0xBE, 0x01, 0x00}), kOk}),
       TraceError::Unsanitized(3, "only certificate verification (PSO 00 AE) may be stored")},
      {"VERIFY", with(5, {b({0x00, 0x20, 0x00, 0x00, 0x02, 0x31, 0x32}), kOk}),
       TraceError::Unsanitized(5, "instruction not in the sanitization allowlist")},
      {"secure messaging", with(9, {b({0x0C, 0xB0, 0x00, 0x00, 0x03, 0x97, 0x01, 0xFF}), kOk}),
       TraceError::Unsanitized(9, "only plaintext commands (CLA 0x00) may be stored")},
      {"a second GET CHIP INFO is judged by the rules",
       with(1, {arr(kGetChipInfo), arr(kReferenceChipInfo)}),
       TraceError::Unsanitized(1, "only plaintext commands (CLA 0x00) may be stored")},
      {"short response later on", with(2, {b({0x00, 0x84, 0x00, 0x00, 0x08}), b({0x6D})}),
       TraceError::Unsanitized(2, "response without a status word")},
      // Another card: the basic list applies from exchange 0, so GET CHIP INFO itself fails.
      {"other chip serial", first_replaced({arr(kGetChipInfo), other_reply}),
       TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored")},
      {"reply with an extra byte", first_replaced({arr(kGetChipInfo), longer_reply}),
       TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored")},
      {"other command with the reference reply",
       first_replaced({b({0x90, 0xB8, 0x00, 0x00, 0x08}), arr(kReferenceChipInfo)}),
       TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored")},
      {"without GET CHIP INFO, READ BINARY fails", without_chip_info,
       TraceError::Unsanitized(1, "instruction not in the sanitization allowlist")},
  };
  for (const auto& c : cases) {
    auto got = Trace::check_sanitized(c.trace);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": got " << got.error();
    }
  }
}

// ---- replay

const std::string kTwoExchanges = H +
                                  "# flow: read-odf\n"
                                  "> 00 A4 00 00 02 50 31\n"
                                  "< 61 04\n"
                                  "> 00 C0 00 00 04\n"
                                  "< 01 02 03 04 90 00\n";

TEST(TraceReplay, PlaysTheRecordingInOrder) {
  auto replay = ReplayTransport::from_text(kTwoExchanges);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->position(), 0u);
  // Calls go through the base class, the way library code sees a transport, while position and
  // assert_finished are read from the replay itself.
  transport::CardTransport& t = *replay;
  auto r1 = t.transmit(b({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x31}));
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, b({0x61, 0x04}));
  // The position is the index of the next expected exchange; it moves by one with each matching
  // command.
  EXPECT_EQ(replay->position(), 1u);
  auto r2 = t.transmit(b({0x00, 0xC0, 0x00, 0x00, 0x04}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, b({0x01, 0x02, 0x03, 0x04, 0x90, 0x00}));
  EXPECT_EQ(replay->position(), 2u);
  // Passes because both exchanges were used; with any left over it ends the process, as the death
  // tests below show.
  replay->assert_finished();
}

TEST(TraceReplay, FromTextReportsTheParseError) {
  // The text breaks off after a command, so construction itself fails and no half-usable replay
  // exists.
  auto replay = ReplayTransport::from_text(H + "# flow: a\n> 00 A4 00 00\n");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), TraceError::Parse(3, "command without a response"));
}

TEST(TraceReplay, ReplaysUnsanitisedTraces) {
  // Replay is for tests: a hand-written trace with a VERIFY plays back all the same.
  auto replay = ReplayTransport::from_text(H + "# flow: verify\n> 00 20 00 00\n< 63 C3\n");
  ASSERT_TRUE(replay);
  auto r = replay->transmit(b({0x00, 0x20, 0x00, 0x00}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, b({0x63, 0xC3}));
}

using TraceReplayDeathTest = ::testing::Test;

TEST_F(TraceReplayDeathTest, DeviationsEndTheReplayWithAPreciseMessage) {
  // This style starts the test program afresh for each death check instead of continuing in a
  // forked copy, which matters in a program where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds a new replay at position 0 for each check. The dereference is fine because this text is
  // known to parse.
  auto fresh = [] { return *ReplayTransport::from_text(kTwoExchanges); };
  EXPECT_DEATH(
      {
        auto r = fresh();
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x32}));
      },
      "trace 'read-odf' exchange 0: expected 00 A4 00 00 02 50 31, got 00 A4 00 00 02 50 32");
  // The first command matches and moves the position, so the deviation is reported for exchange 1.
  // One extra byte at the end is already a deviation.
  EXPECT_DEATH(
      {
        auto r = fresh();
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x31}));
        (void)r.transmit(b({0x00, 0xC0, 0x00, 0x00, 0x04, 0x00}));
      },
      "trace 'read-odf' exchange 1: expected 00 C0 00 00 04, got 00 C0 00 00 04 00");
  // The expected pattern ends in a line feed, which pins the end of the message: a command that is
  // only a prefix of the recorded one must be printed as sent, with nothing after it.
  EXPECT_DEATH(
      {
        auto r = fresh();
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00, 0x02}));
      },
      "exchange 0: expected 00 A4 00 00 02 50 31, got 00 A4 00 00 02\n");
  // An empty command prints as nothing, so the line feed follows directly after "got " and its
  // blank.
  EXPECT_DEATH(
      {
        auto r = fresh();
        (void)r.transmit({});
      },
      "exchange 0: expected 00 A4 00 00 02 50 31, got \n");
}

TEST_F(TraceReplayDeathTest, SameCommandTwiceWhenRecordedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Running past the end has its own message, because there is no recorded command left to compare
  // with.
  EXPECT_DEATH(
      {
        auto r = *ReplayTransport::from_text(H + "# flow: select\n> 00 A4 00 00\n< 90 00\n");
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00}));
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00}));
      },
      "trace 'select' exhausted: unexpected command 00 A4 00 00");
}

TEST_F(TraceReplayDeathTest, UnreplayedExchangesAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = *ReplayTransport::from_text(kTwoExchanges);
        r.assert_finished();
      },
      "trace 'read-odf' has 2 unreplayed exchanges");
  // The count covers what is left, not the whole trace: one of two exchanges was played, so one
  // remains.
  EXPECT_DEATH(
      {
        auto r = *ReplayTransport::from_text(kTwoExchanges);
        (void)r.transmit(b({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x31}));
        r.assert_finished();
      },
      "trace 'read-odf' has 1 unreplayed exchanges");
}

// ---- recording

// A scripted card: answers by a function of the command, or fails when told to.
class FakeCard final : public transport::CardTransport {
 public:
  explicit FakeCard(std::function<Result<Bytes>(ByteView)> answer) : answer_(std::move(answer)) {}
  Result<Bytes> transmit(ByteView command) override {
    // Counted before the answer is made, so failed calls are included and a test can tell that a
    // command reached the card.
    ++calls;
    return answer_(command);
  }
  int calls = 0;

 private:
  std::function<Result<Bytes>(ByteView)> answer_;
};

// Answers by the instruction byte alone, after checking that there is one. Selection, GET RESPONSE
// and VERIFY get fixed replies; everything else, such as READ BINARY, fails as a lost channel,
// which the test for failed transmits uses.
Result<Bytes> answer_select(ByteView command) {
  if (command.size() >= 2 && command[1] == 0xA4) return b({0x61, 0x02});
  if (command.size() >= 2 && command[1] == 0xC0) return b({0x6F, 0x00, 0x90, 0x00});
  if (command.size() >= 2 && command[1] == 0x20) return b({0x63, 0xC2});
  return std::unexpected(Error::ChannelLost);
}

const Bytes kSelect = b({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x15});
const Bytes kGetResponse = b({0x00, 0xC0, 0x00, 0x00, 0x02});

TEST(TraceRecord, RecordedSessionReplaysTheSameConversation) {
  FakeCard card(answer_select);
  auto recording = std::make_shared<Recording>();
  // Instantiated with a reference type, the wrapper does not own the card, so the test can still
  // read card.calls directly.
  Recorded<transport::CardTransport&> recorded(card, recording);
  transport::CardTransport& t = recorded;

  // Keeps what the caller saw live, to be compared with the replay at the end.
  std::vector<Result<Bytes>> live;
  live.push_back(t.transmit(kSelect));
  live.push_back(t.transmit(kGetResponse));
  live.push_back(t.transmit(kSelect));
  EXPECT_EQ(card.calls, 3);
  EXPECT_EQ(recording->size(), 3u);

  // Taking hands over the collected exchanges and leaves the recording empty, ready for the next
  // session.
  auto text = recording->take_text("select-df");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(recording->size(), 0u);
  EXPECT_EQ(*text, H +
                       "# flow: select-df\n"
                       "> 00 A4 00 00 02 50 15\n< 61 02\n"
                       "> 00 C0 00 00 02\n< 6F 00 90 00\n"
                       "> 00 A4 00 00 02 50 15\n< 61 02\n");

  auto replay = ReplayTransport::from_text(*text);
  ASSERT_TRUE(replay) << replay.error();
  // The same commands in the same order as above; the repeated selection shows that equal commands
  // are stored as separate exchanges.
  const Bytes sent[] = {kSelect, kGetResponse, kSelect};
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = replay->transmit(sent[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *live[i]) << i;
  }
  replay->assert_finished();
}

TEST(TraceRecord, FailedTransmitsPassThroughUnrecorded) {
  FakeCard card(answer_select);
  auto recording = std::make_shared<Recording>();
  Recorded<transport::CardTransport&> recorded(card, recording);
  // answer_select has no reply for this instruction. The caller must get the error unchanged, and
  // nothing is recorded because an exchange needs a response.
  auto r = recorded.transmit(b({0x00, 0xB0, 0x00, 0x00, 0x10}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ChannelLost);
  EXPECT_EQ(recording->size(), 0u);
  // Taking from an empty recording is an error, not a trace without exchanges.
  auto trace = recording->take("read");
  ASSERT_FALSE(trace);
  EXPECT_EQ(trace.error(), TraceError::Unsanitized(0, "trace has no exchanges"));
}

TEST(TraceRecord, SessionWithAPinIsNeverStored) {
  FakeCard card(answer_select);
  auto recording = std::make_shared<Recording>();
  // The wrapper owns its inner transport here, the way a channel stack holds one.
  Recorded<FakeCard> recorded(std::move(card), recording);
  (void)recorded.transmit(kSelect);
  (void)recorded.transmit(b({0x00, 0x20, 0x00, 0x00, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}));
  (void)recorded.transmit(kGetResponse);
  // All three commands reached the card: recording does not interfere with a live session, and the
  // refusal comes only when the trace is taken.
  EXPECT_EQ(recorded.inner().calls, 3);

  auto text = recording->take_text("verify");
  ASSERT_FALSE(text);
  // Index 1 is the VERIFY. One such exchange refuses the whole session; it is not cut out to save
  // the rest.
  EXPECT_EQ(text.error(), TraceError::Unsanitized(1, "instruction not in the sanitization allowlist"));
  // The refused session is gone: nothing of it can be written later.
  EXPECT_EQ(recording->size(), 0u);
  auto again = recording->take_text("verify");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TraceError::Unsanitized(0, "trace has no exchanges"));
}

TEST(TraceRecord, SecureMessagingIsRefused) {
  auto recording = std::make_shared<Recording>();
  recording->record(kSelect, b({0x90, 0x00}));
  // Class byte 0C marks secure messaging. Even without a PIN in sight, such a command cannot be
  // stored, and the plain selection before it does not help.
  recording->record(b({0x0C, 0xB0, 0x00, 0x00, 0x03, 0x97, 0x01, 0xFF}), b({0x99, 0x02, 0x90, 0x00}));
  auto trace = recording->take("read");
  ASSERT_FALSE(trace);
  EXPECT_EQ(trace.error(), TraceError::Unsanitized(1, "only plaintext commands (CLA 0x00) may be stored"));
}

TEST(TraceRecord, RecordAndTakeFromSeveralThreads) {
  // A transport's observer may run on its worker thread while the caller takes traces.
  auto recording = std::make_shared<Recording>();
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      // Two workers with 500 exchanges each give the total of 1000 checked at the end.
      for (int i = 0; i < 500; ++i) recording->record(kSelect, b({0x90, 0x00}));
    });
  }
  std::size_t taken = 0;
  for (int i = 0; i < 50; ++i) {
    // A take that finds nothing recorded returns an error and adds nothing. Each successful one
    // must remove exactly what it returns; if copying and clearing were separate steps, an
    // exchange recorded between them would be lost and the sum would fall short.
    if (auto t = recording->take("many")) taken += t->exchanges.size();
  }
  // All workers must have finished before the final take, which collects what they added after the
  // last one in the loop.
  for (auto& w : workers) w.join();
  if (auto t = recording->take("many")) taken += t->exchanges.size();
  EXPECT_EQ(taken, 1000u);
}

TEST(TraceRecord, ReferenceCardSessionKeepsDeviceAuthentication) {
  auto recording = std::make_shared<Recording>();
  const Trace expected = reference_trace();
  // Feeds the recording directly, without a transport, so that the result depends only on how take
  // judges the session.
  for (const Exchange& e : expected.exchanges) recording->record(e.command, e.response);
  auto trace = recording->take("device-auth");
  ASSERT_TRUE(trace) << trace.error();
  // Equality includes the flow name, which comes from the argument of take, and shows that the
  // opening GET CHIP INFO itself is kept in the stored trace.
  EXPECT_EQ(*trace, expected);
}

}  // namespace
