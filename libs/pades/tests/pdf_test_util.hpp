#pragma once
// Small PDFs written by hand for the reader and update tests, the documents every signature test
// runs over, and the peer programs (qpdf, poppler) for the kinds we do not write by hand
// (compressed object streams, encryption) and for checking what we write.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "pades/types.hpp"
#include "test_files.hpp"

namespace pdf_test {

inline pades::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A classic file: header, objects in number order, one cross-reference subsection from 0.
struct ClassicPdf {
  std::map<std::uint32_t, std::string> objects;  // number -> body, generation 0
  std::string trailer_extra;
  std::uint32_t root = 1;
  std::optional<std::string> trailer_size;  // the /Size text; highest number + 1 by default
  std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";

  ClassicPdf& add(std::uint32_t number, std::string body) {
    objects[number] = std::move(body);
    return *this;
  }

  struct Options {
    long startxref_delta = 0;   // points startxref that many bytes off the xref keyword
    bool with_table = true;     // false: no xref table, the trailer alone
    bool with_startxref = true;
    std::map<std::uint32_t, long> entry_delta;  // moves one object's entry off its header
  };

  std::string build() const { return build(Options{}); }
  std::string build(const Options& o) const {
    std::string out = header;
    std::map<std::uint32_t, std::size_t> offsets;
    for (const auto& [n, body] : objects) {
      offsets[n] = out.size();
      out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    const std::uint32_t size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    if (o.with_table) {
      out += "xref\n0 " + std::to_string(size) + "\n";
      char line[32];
      for (std::uint32_t n = 0; n < size; ++n) {
        auto it = offsets.find(n);
        if (it == offsets.end()) {
          out += "0000000000 65535 f\r\n";
        } else {
          long off = static_cast<long>(it->second);
          if (auto d = o.entry_delta.find(n); d != o.entry_delta.end()) off += d->second;
          std::snprintf(line, sizeof line, "%010ld 00000 n\r\n", off);
          out += line;
        }
      }
    }
    out += "trailer\n<< /Size " + trailer_size.value_or(std::to_string(size)) + " /Root " +
           std::to_string(root) +
           " 0 R " + trailer_extra + ">>\n";
    if (o.with_startxref)
      out += "startxref\n" + std::to_string(static_cast<long>(xref) + o.startxref_delta) + "\n";
    out += "%%EOF\n";
    return out;
  }
};

// A file whose objects sit in one uncompressed object stream (object 1), indexed by a
// cross-reference stream (the last object).
struct ObjectStreamPdf {
  std::map<std::uint32_t, std::string> objects;  // numbers from 2, inside the object stream
  std::string trailer_extra = "/Root 2 0 R";
  std::optional<std::uint32_t> stream_number;  // of the cross-reference stream; highest + 1 by default

  ObjectStreamPdf& add(std::uint32_t number, std::string body) {
    objects[number] = std::move(body);
    return *this;
  }

  std::string build(long startxref_delta = 0) const {
    std::string head, body;
    for (const auto& [n, text] : objects) {
      head += std::to_string(n) + " " + std::to_string(body.size()) + " ";
      body += text + "\n";
    }
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    const std::size_t stream_offset = out.size();
    out += "1 0 obj\n<< /Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
           std::to_string(head.size()) + " /Length " + std::to_string(head.size() + body.size()) +
           " >>\nstream\n" + head + body + "\nendstream\nendobj\n";
    const std::uint32_t highest = objects.empty() ? 1 : objects.rbegin()->first;
    const std::uint32_t xref_number = stream_number.value_or(highest + 1);
    const std::uint32_t size = std::max(highest, xref_number) + 1;
    const std::size_t xref_offset = out.size();
    std::string data;
    auto entry = [&](int type, std::uint32_t field2, std::uint16_t field3) {
      data.push_back(static_cast<char>(type));
      for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(field2 >> shift));
      data.push_back(static_cast<char>(field3 >> 8));
      data.push_back(static_cast<char>(field3 & 0xFF));
    };
    entry(0, 0, 0xFFFF);
    entry(1, static_cast<std::uint32_t>(stream_offset), 0);
    std::uint16_t index = 0;
    for (std::uint32_t n = 2; n < size; ++n) {
      if (objects.count(n))
        entry(2, 1, index++);  // an object of the stream wins over the stream's own number
      else if (n == xref_number)
        entry(1, static_cast<std::uint32_t>(xref_offset), 0);
      else
        entry(0, 0, 0xFFFF);
    }
    out += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " +
           std::to_string(size) + " /W [1 4 2] " + trailer_extra + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
    out += "startxref\n" + std::to_string(static_cast<long>(xref_offset) + startxref_delta) +
           "\n%%EOF\n";
    return out;
  }
};

// zlib data of `text` followed by `padding` spaces; the padding is never held whole.
inline std::string deflated(const std::string& text, std::size_t padding) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  auto pump = [&](const void* in, std::size_t n, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(text.data(), text.size(), Z_NO_FLUSH);
  const std::string spaces(1 << 20, ' ');
  while (padding > 0) {
    const std::size_t n = std::min(padding, spaces.size());
    pump(spaces.data(), n, Z_NO_FLUSH);
    padding -= n;
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One page whose page tree and page sit in a Flate object stream (number 1) and whose catalog
// (2) does not, plus `extra` more object streams (numbers 10, 11, ...) holding one small
// dictionary each (20, 21, ...). Every object stream decodes to its objects followed by
// `padding` spaces.
inline std::string padded_object_streams(std::size_t padding, int extra = 0) {
  struct Packed {
    std::uint32_t number;
    std::vector<std::pair<std::uint32_t, std::string>> objects;
  };
  std::vector<Packed> streams{{1,
                               {{3, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"},
                                {4, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] >>"}}}};
  for (int i = 0; i < extra; ++i)
    streams.push_back({static_cast<std::uint32_t>(10 + i),
                       {{static_cast<std::uint32_t>(20 + i), "<< /Extra " + std::to_string(i) + " >>"}}});
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<std::uint32_t, std::pair<int, std::uint32_t>> entries;  // number -> (type, field)
  std::map<std::uint32_t, std::uint16_t> index;
  entries[2] = {1, static_cast<std::uint32_t>(out.size())};
  out += "2 0 obj\n<< /Type /Catalog /Pages 3 0 R >>\nendobj\n";
  for (const auto& s : streams) {
    std::string head, body;
    std::uint16_t i = 0;
    for (const auto& [n, text] : s.objects) {
      head += std::to_string(n) + " " + std::to_string(body.size()) + " ";
      body += text + "\n";
      entries[n] = {2, s.number};
      index[n] = i++;
    }
    const std::string data = deflated(head + body, padding);
    entries[s.number] = {1, static_cast<std::uint32_t>(out.size())};
    out += std::to_string(s.number) + " 0 obj\n<< /Type /ObjStm /N " +
           std::to_string(s.objects.size()) + " /First " + std::to_string(head.size()) +
           " /Filter /FlateDecode /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream\nendobj\n";
  }
  const std::uint32_t xref_number = entries.rbegin()->first + 1;
  const std::size_t xref_offset = out.size();
  entries[xref_number] = {1, static_cast<std::uint32_t>(xref_offset)};
  std::string data;
  for (std::uint32_t n = 0; n <= xref_number; ++n) {
    auto it = entries.find(n);
    const int type = it == entries.end() ? 0 : it->second.first;
    const std::uint32_t field = it == entries.end() ? 0 : it->second.second;
    const std::uint16_t third = type == 2 ? index[n] : type == 0 ? 0xFFFF : 0;
    data.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(field >> shift));
    data.push_back(static_cast<char>(third >> 8));
    data.push_back(static_cast<char>(third & 0xFF));
  }
  out += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " +
         std::to_string(xref_number + 1) + " /W [1 4 2] /Root 2 0 R /Length " +
         std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  out += "startxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
  return out;
}

inline const std::string kLetter = "/MediaBox [0 0 612 792]";

// Catalog 1, page tree root 2, one page 3.
inline ClassicPdf one_page(const std::string& page_extra, const std::string& root_extra = "") {
  ClassicPdf pdf;
  pdf.add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 " + root_extra + " >>");
  pdf.add(3, "<< /Type /Page /Parent 2 0 R " + page_extra + " >>");
  return pdf;
}

// A page whose box sits `levels` ancestors up, with a proper /Kids tree down to the page:
// the page is object 3, its k-th ancestor object 3 + k, the root of the tree the last of them.
inline std::string deep_tree(int levels) {
  ClassicPdf pdf;
  pdf.add(1, "<< /Type /Catalog /Pages " + std::to_string(3 + levels) + " 0 R >>");
  pdf.add(3, "<< /Type /Page /Parent 4 0 R >>");
  for (int k = 1; k <= levels; ++k) {
    const int self = 3 + k;
    std::string body = "<< /Type /Pages /Count 1 /Kids [" + std::to_string(self - 1) + " 0 R]";
    body += k < levels ? " /Parent " + std::to_string(self + 1) + " 0 R" : " " + kLetter;
    pdf.add(static_cast<std::uint32_t>(self), body + " >>");
  }
  return pdf.build();
}

using pades_test::TempDir;
using pades_test::write_file;
using pades_test::read_text;

// Runs `qpdf <args>` in a shell; returns its exit status (0 fine, 2 errors, 3 warnings).
inline int qpdf_status(const std::string& args, std::string* output = nullptr) {
  const pades_test::Ran r = pades_test::run("qpdf " + args + " 2>&1");
  if (output) *output = r.output;
  return r.status;
}

// Rewrites `pdf` with `qpdf <args> in out`; throws unless qpdf succeeds without warnings.
inline std::string qpdf_rewrite(const std::string& pdf, const std::string& args) {
  TempDir dir;
  write_file(dir.file("in.pdf"), pdf);
  std::string output;
  const int rc = qpdf_status(args + " " + dir.file("in.pdf").string() + " " +
                                 dir.file("out.pdf").string(),
                             &output);
  if (rc != 0) throw std::runtime_error("qpdf " + args + " failed: " + output);
  return read_text(dir.file("out.pdf"));
}

// `qpdf --check` of a whole file: its exit status and what it printed.
inline int qpdf_check(const std::string& pdf, std::string* output) {
  TempDir dir;
  write_file(dir.file("check.pdf"), pdf);
  return qpdf_status("--check " + dir.file("check.pdf").string(), output);
}

// A shell command's exit status (-1 when it did not exit) and its standard output.
using pades_test::run;
using Output = pades_test::Ran;

// Documents that can be signed, each with its page count: the shapes the reader accepts, in
// both kinds of cross-reference information.
struct Sample {
  std::string what;
  std::string pdf;
  std::uint32_t pages = 1;
};

inline std::vector<Sample> signable_corpus() {
  ClassicPdf three;
  three.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .add(2, "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 3 >>")
      .add(3, "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 200 200] >>")
      .add(4, "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 300 300] /Rotate 0 >>")
      .add(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] >>")
      .add(6, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>")
      .add(7, "<< /Title (Informe) /Producer <FEFF00D1> >>");
  three.trailer_extra = "/Info 7 0 R /ID [<00112233445566778899AABBCCDDEEFF> <0123>] ";
  const std::string table = three.build();

  ClassicPdf drawn = one_page(kLetter + " /Contents 4 0 R /Resources << >>");
  const std::string content = "0.5 g 300 500 200 100 re f";
  drawn.add(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");

  return {
      {"classic table", table, 3},
      {"page with content", drawn.build(), 1},
      {"box inherited from the root", one_page("", kLetter).build(), 1},
      {"untyped page-tree nodes",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Kids [3 0 R] " + kLetter + " >>")
           .add(3, "<< /Parent 2 0 R >>")
           .build(),
       1},
      {"box 63 levels up", deep_tree(63), 1},
      {"hand-made object and cross-reference streams",
       ObjectStreamPdf{}
           .add(2, "<< /Type /Catalog /Pages 3 0 R /PageMode /UseNone >>")
           .add(3, "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 " + kLetter + " >>")
           .add(4, "<< /Type /Page /Parent 3 0 R >>")
           .add(5, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>")
           .build(),
       2},
      {"qpdf object streams", qpdf_rewrite(table, "--object-streams=generate"), 3},
      {"qpdf linearized", qpdf_rewrite(table, "--linearize"), 3},
  };
}

}  // namespace pdf_test
