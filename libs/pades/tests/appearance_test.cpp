#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appearance_text.hpp"
#include "pades/appearance.hpp"

namespace {

namespace ap = pades::appearance;
using Lines = std::vector<std::string>;

const Lines kAna = {"Firmado por: ANA GARCIA", "Fecha: 2025-03-07 09:05:01 UTC"};

std::string text(const pades::Bytes& b) { return {b.begin(), b.end()}; }

TEST(AppearanceLines, LabelsAndValues) {
  const auto time = pades::time::UtcTime::from_unix(1'741'338'301);
  const auto labels = ap::AppearanceLabels::from_labels("Firmado por", "Fecha");
  EXPECT_EQ(ap::lines(labels, "ANA GARCIA", time, std::nullopt, std::nullopt), kAna);

  EXPECT_EQ(ap::lines({}, "Bob", time, "Approval", "Madrid"),
            (Lines{"Signed by: Bob", "Date: 2025-03-07 09:05:01 UTC", "Reason: Approval",
                   "Location: Madrid"}));
  // Location without reason; empty values keep their line.
  EXPECT_EQ(ap::lines({}, "", time, std::nullopt, ""),
            (Lines{"Signed by: ", "Date: 2025-03-07 09:05:01 UTC", "Location: "}));
  EXPECT_EQ(ap::lines({}, "x", time, "", std::nullopt)[2], "Reason: ");
}

TEST(HelveticaWidths, FixedPointsOfTheTable) {
  using ap::detail::char_width;
  const std::map<char32_t, int> want = {
      {U' ', 278}, {U'\'', 191}, {U'`', 333}, {U'@', 1015}, {U'W', 944}, {U'i', 222},
      {U'j', 222}, {U'l', 222},  {U'~', 584}, {U'|', 260},  {U'{', 334}, {U'm', 833},
      {U'é', 778}, {U'€', 778},  {U'\t', 778}, {U'\x7F', 778}, {U'\xA0', 778}, {0x1F600, 778},
  };
  for (const auto& [c, w] : want) EXPECT_EQ(char_width(c), w) << static_cast<unsigned>(c);
}

// Cross-checks the table against groff's copy of the Adobe Helvetica metrics (by glyph
// name, so a shifted or mistyped entry shows up).
TEST(HelveticaWidths, MatchGroffCopyOfTheAdobeMetrics) {
  std::filesystem::path hr;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/groff", ec)) {
    auto p = e.path() / "font/devps/HR";
    if (std::filesystem::exists(p)) hr = p;
  }
  ASSERT_FALSE(hr.empty()) << "groff-base's font/devps/HR is missing";

  std::ifstream in(hr);
  std::map<std::string, int> by_glyph;
  bool charset = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "charset") {
      charset = true;
      continue;
    }
    if (!charset) continue;
    std::istringstream fields(line);
    std::string name, metrics, type, code, glyph;
    if (!(fields >> name >> metrics >> type >> code >> glyph)) continue;
    by_glyph.emplace(glyph, std::stoi(metrics));
  }

  static const char* const kWinAnsi[95] = {
      "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",
      "quotesingle", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period",
      "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
      "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D",
      "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
      "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum",
      "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
      "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar",
      "braceright", "asciitilde"};
  for (int i = 0; i < 95; ++i) {
    auto it = by_glyph.find(kWinAnsi[i]);
    ASSERT_NE(it, by_glyph.end()) << kWinAnsi[i];
    EXPECT_EQ(ap::detail::kHelveticaWidths[i], it->second) << kWinAnsi[i];
  }
}

TEST(AppearanceWrap, Table) {
  struct Case {
    const char* text;
    float max_width;
    float size;
    Lines want;
  } cases[] = {
      // "Firmado por: ANA GARCIA" is 12114 units: 145.368 at size 12, fitting exactly.
      {"Firmado por: ANA GARCIA", 145.368f, 12, {"Firmado por: ANA GARCIA"}},
      {"Firmado por: ANA GARCIA", 145.36f, 12, {"Firmado por: ANA", "GARCIA"}},
      {"", 100, 12, {""}},
      {"    ", 100, 12, {""}},
      {"  a   b  ", 100, 12, {"a b"}},
      // A word that fits alone moves to the next line.
      {"aaa bbbb", 25, 10, {"aaa", "bbbb"}},
      // W is 9.44 at size 10: two per line of 20.
      {"WWWWW", 20, 10, {"WW", "WW", "W"}},
      // The line before an over-wide word is closed, even if a piece would still fit on it.
      {"a WWWWW", 20, 10, {"a", "WW", "WW", "W"}},
      {"WWWWW b", 20, 10, {"WW", "WW", "W b"}},
      // The first character of a line is taken even when it alone is too wide.
      {"ab", 1, 12, {"a", "b"}},
      {"W", 0, 12, {"W"}},
      // Non-ASCII counts 778 (7.78 at size 10), Latin-1 letters included.
      {"ééé", 16, 10, {"éé", "é"}},
      {"€€ x", 16, 10, {"€€", "x"}},
      // Only U+0020 breaks: tab and no-break space are part of the word.
      {"a\tb c\u00A0d", 1, 10, {"a", "\t", "b", "c", "\u00A0", "d"}},
      // Bytes that are not UTF-8 become U+FFFD.
      {"a\xFF", 100, 10, {"a\uFFFD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ap::wrap(c.text, c.max_width, c.size), c.want)
        << '"' << c.text << "\" in " << c.max_width << " at " << c.size;
  }
}

TEST(AppearanceLayout, FontSizeSteps) {
  struct Case {
    Lines in;
    float w, h;
    float size;
    Lines kept;
  } cases[] = {
      // 2 x 12 x 1.2 = 28.8 <= 46: size 12, nothing wrapped.
      {kAna, 200, 50, 12, kAna},
      // 28.8, 27.6, 26.4 > 26; 25.2 fits.
      {kAna, 200, 30, 10.5f, kAna},
      {kAna, 150, 20, 6.5f, kAna},
      // Wrapping adds lines, which lowers the size further.
      {kAna, 120, 60, 11.5f, {"Firmado por: ANA", "GARCIA", "Fecha: 2025-03-07", "09:05:01 UTC"}},
      {kAna, 120, 40, 9.5f, {"Firmado por: ANA GARCIA", "Fecha: 2025-03-07", "09:05:01 UTC"}},
      {kAna, 80, 80, 12, {"Firmado por:", "ANA GARCIA", "Fecha:", "2025-03-07", "09:05:01 UTC"}},
      // A word wider than the box is broken between characters.
      {kAna,
       60,
       200,
       12,
       {"Firmado", "por: ANA", "GARCIA", "Fecha:", "2025-03-0", "7", "09:05:01", "UTC"}},
      // Too low even at 4: what fits is kept (floor(10 / 4.8) = 2 of 3) ...
      {{kAna[0], kAna[1], "Reason: x"}, 200, 14, 4, kAna},
      // ... and always one line.
      {kAna, 200, 5, 4, {kAna[0]}},
      {kAna, 200, 0, 4, {kAna[0]}},
      {kAna, 200, -10, 4, {kAna[0]}},
      // Widths under 5 measure against a width of 1: one character per line.
      {{"ab"}, 3, 100, 12, {"a", "b"}},
      {{}, 200, 50, 12, {}},
  };
  for (const auto& c : cases) {
    const auto l = ap::layout(c.in, c.w, c.h);
    EXPECT_EQ(l.font_size, c.size) << c.w << "x" << c.h;
    EXPECT_EQ(l.leading, c.size * 1.2f) << c.w << "x" << c.h;
    EXPECT_EQ(l.lines, c.kept) << c.w << "x" << c.h;
  }
}

TEST(AppearanceLayout, NonFiniteBoxesStayDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN height leaves no room: size 4, one line. NaN width measures against 1.
  auto l = ap::layout(kAna, 200, nan);
  EXPECT_EQ(l.font_size, 4);
  EXPECT_EQ(l.lines.size(), 1u);
  l = ap::layout(Lines{"ab"}, nan, 100);
  EXPECT_EQ(l.lines, (Lines{"a", "b"}));
  l = ap::layout(kAna, inf, inf);
  EXPECT_EQ(l.font_size, 12);
  EXPECT_EQ(l.lines, kAna);
}

TEST(AppearanceStream, ExactBytes) {
  EXPECT_EQ(text(ap::stream(kAna, 200, 50)),
            "q\n0 0 0 RG 0.5 w 0.25 0.25 199.5 49.5 re S\n0 0 200 50 re W n\nBT\n"
            "/F1 12 Tf\n14.4 TL\n2 36 Td\n"
            "(Firmado por: ANA GARCIA) Tj T*\n(Fecha: 2025-03-07 09:05:01 UTC) Tj T*\n"
            "ET\nQ\n");
  EXPECT_EQ(text(ap::stream(kAna, 150.25f, 20.125f)),
            "q\n0 0 0 RG 0.5 w 0.25 0.25 149.75 19.62 re S\n0 0 150.25 20.12 re W n\nBT\n"
            "/F1 6.5 Tf\n7.8 TL\n2 11.62 Td\n"
            "(Firmado por: ANA GARCIA) Tj T*\n(Fecha: 2025-03-07 09:05:01 UTC) Tj T*\n"
            "ET\nQ\n");
  // An all-space line is still drawn, as an empty string.
  EXPECT_EQ(text(ap::stream(Lines{"   "}, 100, 30)),
            "q\n0 0 0 RG 0.5 w 0.25 0.25 99.5 29.5 re S\n0 0 100 30 re W n\nBT\n"
            "/F1 12 Tf\n14.4 TL\n2 16 Td\n() Tj T*\nET\nQ\n");
}

TEST(AppearanceStream, Escaping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"O'Brien (ACME) \\ Co", "O'Brien \\(ACME\\) \\\\ Co"},
      {"JOSÉ PÉREZ", "JOS\\311 P\\311REZ"},
      {"é ñ ü ÿ", "\\351 \\361 \\374 \\377"},
      {"\u00A0\u00BF", "\\240\\277"},
      // Not in Latin-1, or a control: "?".
      {"5 € Łódź", "5 ? ?\\363d?"},
      {"a\tb\x7F\u0080\u009F", "a?b???"},
      {"\U0001F600", "?"},
      {"\xC3(\xE2\x82", "?\\(?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ap::detail::escape_text(c.in), c.out) << c.in;

  // The same through the stream, whose bytes are then all 7-bit.
  const auto s = text(ap::stream(Lines{"Firmado por: JOSÉ (€)"}, 300, 40));
  EXPECT_NE(s.find("(Firmado por: JOS\\311 \\(?\\)) Tj T*\n"), std::string::npos) << s;
  for (unsigned char b : s) EXPECT_LT(b, 0x80);
}

TEST(AppearanceStream, WidthsAreMeasuredBeforeReplacement) {
  // "€" is written as "?" (556) but measured as 778: ten of them are 93.36 at size 12.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "€";
  EXPECT_EQ(ap::wrap(ten, 93.36f, 12), Lines{ten});
  EXPECT_EQ(ap::wrap(ten, 93.35f, 12).size(), 2u);
  EXPECT_EQ(ap::wrap(std::string(10, '?'), 93.35f, 12).size(), 1u);
}

TEST(AppearanceNum, Table) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {12, "12"},
      {12.5f, "12.5"},
      {0.5f, "0.5"},
      {0.25f, "0.25"},
      {595.2756f, "595.28"},
      {14.4f, "14.4"},  // 14.3999996185
      // Exact ties go to even.
      {0.125f, "0.12"},
      {0.375f, "0.38"},
      {0.625f, "0.62"},
      {-0.875f, "-0.88"},
      // Near-ties follow the float's exact value.
      {1.005f, "1"},      // 1.00499999523
      {0.005f, "0"},      // 0.00499999988
      {0.015f, "0.01"},   // 0.01499999966
      {2.675f, "2.67"},   // 2.67499995232
      {-12.345f, "-12.35"},  // -12.3450002670
      {-0.001f, "-0"},
      {-0.0f, "-0"},
      {1e10f, "10000000000"},
      {16777217.0f, "16777216"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ap::num(c.value), c.text) << c.text;
}

}  // namespace
