#!/usr/bin/env python3
"""Writes a PDF for the signing benchmark.

  make_pdf.py --size-mb N OUT   about N MB: pages carrying uncompressed RGB images
  make_pdf.py --pages N OUT     N text pages (Flate-compressed) under a two-level page tree
  make_pdf.py --manual N OUT    N pages shaped like a typeset manual: a deep page tree of six
                                kids per node (as TeX writes it), link annotations, shared
                                resources, an outline; pipe it through qpdf
                                --object-streams=generate for the object streams
  make_pdf.py --page-keys N OUT          one text page whose dictionary holds N more keys
  make_pdf.py --inherit-keys N --pages P OUT
                                P pages with no box of their own under one node that holds the
                                MediaBox and N more keys, which every page inherits

Content is pseudo-random from a fixed seed, so the same arguments give the same file.
"""
import argparse
import random
import zlib


class Writer:
    def __init__(self):
        self.parts = [b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"]
        self.size = len(self.parts[0])
        self.offsets = {}

    def obj(self, number, body, stream=None):
        self.offsets[number] = self.size
        chunk = b"%d 0 obj\n" % number + body
        if stream is not None:
            chunk += b"\nstream\n" + stream + b"\nendstream"
        chunk += b"\nendobj\n"
        self.parts.append(chunk)
        self.size += len(chunk)

    def finish(self, root, info):
        count = max(self.offsets) + 1
        lines = [b"xref\n0 %d\n" % count, b"0000000000 65535 f\r\n"]
        for n in range(1, count):
            lines.append(b"%010d 00000 n\r\n" % self.offsets[n])
        xref = self.size
        lines.append(b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R "
                     b"/ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] >>\n"
                     % (count, root, info))
        lines.append(b"startxref\n%d\n%%%%EOF\n" % xref)
        self.parts.extend(lines)
        return b"".join(self.parts)


def page_tree(w, pages, first_free, font, compress, per_node=100):
    """Catalog 1, root node 2, intermediate nodes and pages from first_free.
    pages: list of (content bytes, extra resources bytes, extra objects [(body, stream)])."""
    nodes = [pages[i:i + per_node] for i in range(0, len(pages), per_node)]
    next_number = first_free
    node_numbers = []
    for group in nodes:
        node = next_number
        next_number += 1
        node_numbers.append(node)
        kids = []
        for content, resources, extra in group:
            page, contents = next_number, next_number + 1
            next_number += 2
            kids.append(page)
            refs = []
            for body, stream in extra:
                w.obj(next_number, body, stream)
                refs.append(next_number)
                next_number += 1
            xobjects = b"".join(b"/Im%d %d 0 R " % (i, r) for i, r in enumerate(refs))
            w.obj(page, b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595.28 841.89] "
                        b"/Resources << /Font << /F1 %d 0 R >> /XObject << %s>> %s>> "
                        b"/Contents %d 0 R >>" % (node, font, xobjects, resources, contents))
            if compress:
                content = zlib.compress(content, 6)
                w.obj(contents, b"<< /Length %d /Filter /FlateDecode >>" % len(content), content)
            else:
                w.obj(contents, b"<< /Length %d >>" % len(content), content)
        w.obj(node, b"<< /Type /Pages /Parent 2 0 R /Kids [%s] /Count %d >>"
              % (b" ".join(b"%d 0 R" % k for k in kids), len(group)))
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>"
          % (b" ".join(b"%d 0 R" % n for n in node_numbers), len(pages)))
    return next_number


def text_page(rng, n, count=48):
    words = ["signature", "document", "benchmark", "page", "incremental", "update",
             "certificate", "stream", "object", "reference", "table", "trailer"]
    lines = [b"BT /F1 11 Tf 14 TL 56 780 Td"]
    for _ in range(count):
        text = " ".join(rng.choice(words) for _ in range(9))
        lines.append(b"(%s) Tj T*" % text.encode())
    lines.append(b"ET")
    lines.append(b"BT /F1 9 Tf 280 40 Td (- %d -) Tj ET" % n)
    return b"\n".join(lines)


def manual(rng, count):
    """A typeset manual's shape: pages under a tree of six kids per node, each page with link
    annotations and a resources dictionary shared with the others, and an outline entry per
    chapter. Objects: 1 catalog, 2 page-tree root, 3 font, 4 info, 5 shared resources."""
    w = Writer()
    w.obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>")
    w.obj(4, b"<< /Producer (ovek bench/make_pdf.py) /Title (A long manual) >>")
    w.obj(5, b"<< /Font << /F1 3 0 R >> /ProcSet [/PDF /Text] >>")
    # Running text compresses as prose does (about 2.5 KB a page), not as a dozen repeated words.
    vocabulary = ["".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz"[:rng.randrange(8, 26)])
                          for _ in range(rng.randrange(2, 11))) for _ in range(3000)]
    next_number = 6
    pages = []
    for n in range(count):
        page, contents = next_number, next_number + 1
        next_number += 2
        links = []
        for i in range(3):
            links.append(next_number)
            next_number += 1
        pages.append((page, contents, links))
    # Nodes of at most six kids, level by level up to a single root, which is object 2.
    level = [p for p, _, _ in pages]
    parents = {}
    nodes = []  # (number, kids, page count)
    counts = {p: 1 for p in level}
    while len(level) > 1:
        upper = []
        for i in range(0, len(level), 6):
            group = level[i:i + 6]
            number = 2 if len(level) <= 6 else next_number
            if number != 2:
                next_number += 1
            for kid in group:
                parents[kid] = number
            counts[number] = sum(counts[k] for k in group)
            nodes.append((number, group))
            upper.append(number)
        level = upper
    if level[0] != 2:  # a single page: the root holds it
        parents[level[0]] = 2
        counts[2] = 1
        nodes.append((2, level))
    for number, kids in nodes:
        parent = b" /Parent %d 0 R" % parents[number] if number in parents else b""
        w.obj(number, b"<< /Type /Pages%s /Kids [%s] /Count %d >>"
              % (parent, b" ".join(b"%d 0 R" % k for k in kids), counts[number]))
    for n, (page, contents, links) in enumerate(pages):
        lines = [b"BT /F1 10 Tf 12 TL 72 740 Td"]
        for _ in range(52):
            text = " ".join(rng.choice(vocabulary) for _ in range(12))
            lines.append(b"(%s) Tj T*" % text.encode())
        lines.append(b"ET BT /F1 9 Tf 300 40 Td (%d) Tj ET" % (n + 1))
        content = zlib.compress(b"\n".join(lines), 6)
        w.obj(page, b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources 5 0 R "
                    b"/Contents %d 0 R /Annots [%s] >>"
              % (parents[page], contents, b" ".join(b"%d 0 R" % l for l in links)))
        w.obj(contents, b"<< /Length %d /Filter /FlateDecode >>" % len(content), content)
        for i, link in enumerate(links):
            target = pages[rng.randrange(count)][0]
            w.obj(link, b"<< /Type /Annot /Subtype /Link /Border [0 0 0] /H /I "
                        b"/Rect [%d %d %d %d] /Dest [%d 0 R /XYZ 72 720 null] >>"
                  % (72, 700 - 40 * i, 300, 712 - 40 * i, target))
    # One outline entry per 20 pages, as chapters.
    chapters = [pages[i][0] for i in range(0, count, 20)]
    outline = next_number
    items = list(range(outline + 1, outline + 1 + len(chapters)))
    for i, (item, target) in enumerate(zip(items, chapters)):
        links = b""
        if i > 0:
            links += b" /Prev %d 0 R" % items[i - 1]
        if i + 1 < len(items):
            links += b" /Next %d 0 R" % items[i + 1]
        w.obj(item, b"<< /Title (Chapter %d) /Parent %d 0 R%s /Dest [%d 0 R /Fit] >>"
              % (i + 1, outline, links, target))
    w.obj(outline, b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>"
          % (items[0], items[-1], len(items)))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R /Outlines %d 0 R /PageMode /UseOutlines >>" % outline)
    return w.finish(1, 4)


def extra_keys(n):
    return b"".join(b" /K%d %d" % (i, i) for i in range(n))


def many_keys(page_keys, inherit_keys, count):
    """Dictionaries of many keys: one page holding them, or a node that all pages inherit from."""
    w = Writer()
    font = 3
    w.obj(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    w.obj(4, b"<< /Producer (ovek bench/make_pdf.py) /Title (Large dictionaries) >>")
    content = b"BT /F1 11 Tf 56 780 Td (many keys) Tj ET"
    w.obj(5, b"<< /Length %d >>" % len(content), content)
    resources = b"/Resources << /Font << /F1 %d 0 R >> >>" % font
    if page_keys is not None:
        w.obj(6, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] %s /Contents 5 0 R%s >>"
              % (resources, extra_keys(page_keys)))
        w.obj(2, b"<< /Type /Pages /Kids [6 0 R] /Count 1 >>")
    else:
        kids = []
        for i in range(count):
            kids.append(6 + i)
            w.obj(6 + i, b"<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>")
        w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 595.28 841.89] %s%s >>"
              % (b" ".join(b"%d 0 R" % k for k in kids), count, resources, extra_keys(inherit_keys)))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    return w.finish(1, 4)


def main():
    ap = argparse.ArgumentParser()
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--size-mb", type=float)
    group.add_argument("--pages", type=int)
    group.add_argument("--page-keys", type=int)
    group.add_argument("--inherit-keys", type=int)
    group.add_argument("--manual", type=int)
    ap.add_argument("--count", type=int, default=10000, help="pages for --inherit-keys")
    ap.add_argument("out")
    args = ap.parse_args()
    rng = random.Random(20240611)
    if args.manual is not None:
        with open(args.out, "wb") as f:
            f.write(manual(rng, args.manual))
        return
    if args.page_keys is not None or args.inherit_keys is not None:
        with open(args.out, "wb") as f:
            f.write(many_keys(args.page_keys, args.inherit_keys, args.count))
        return

    w = Writer()
    font = 3
    w.obj(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    info = 4
    w.obj(info, b"<< /Producer (ovek bench/make_pdf.py) /Title (Signing benchmark) >>")

    pages = []
    if args.pages:
        for n in range(args.pages):
            pages.append((text_page(rng, n + 1), b"", []))
    else:
        target = int(args.size_mb * 1024 * 1024)
        per_image = min(1024 * 1024, max(64 * 1024, target // 8))
        side = int((per_image / 3) ** 0.5)
        image_len = side * side * 3
        count = max(1, round(target / (image_len + 2600)))
        for n in range(count):
            image = rng.randbytes(image_len)
            body = (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    b"/BitsPerComponent 8 /Length %d >>" % (side, side, image_len))
            content = text_page(rng, n + 1, 12) + b"\nq 400 0 0 400 97 200 cm /Im0 Do Q"
            pages.append((content, b"", [(body, image)]))

    page_tree(w, pages, 5, font, compress=bool(args.pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    data = w.finish(1, info)
    with open(args.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
