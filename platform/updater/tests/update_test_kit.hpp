#pragma once
// Test helpers for the self-updater: temporary folders, a local HTTPS feed with a CA made
// at test time, minisign keys made and used with Debian's minisign, update archives built
// with libarchive, and file-by-file snapshots of a tree.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <vector>

#include "ovek_updater/updater.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

#ifndef OVEK_UPDATER_TEST_DIR
#error "OVEK_UPDATER_TEST_DIR must name the updater's test folder"
#endif

namespace update_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) { return testkit::read_text(p); }

inline void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  testkit::write_file(p, bytes);
  chmod(p.c_str(), mode);
}

inline std::string quote(const std::string& s) { return testkit::shell_quote(s); }

// Runs a shell command with no input; throws when it fails.
inline void run(const std::string& command) {
  const testkit::Ran r = testkit::run_shell(command + " >/dev/null 2>&1");
  if (r.status != 0) throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + command);
}

class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("ovek-update") {}
};

// A CA and a server certificate for 127.0.0.1 signed by it.
struct Pki {
  fs::path ca_cert, server_cert, server_key;
};

inline Pki make_pki(const fs::path& dir) {
  fs::create_directories(dir);
  Pki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = quote(dir.string());
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Update test CA' "
      "-keyout " + d + "/ca.key -out " + d + "/ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
      "/server.key -out " + d + "/server.csr");
  write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  return p;
}

// tests/https_feed.py serving `root` on a port of its own choosing.
class HttpsFeed {
 public:
  HttpsFeed(const fs::path& root, const Pki& pki) {
    std::string line;
    server_ = testkit::Child::start_reading_line(
        {"/usr/bin/python3", std::string(OVEK_UPDATER_TEST_DIR) + "/https_feed.py", "--root", root.string(),
         "--cert", pki.server_cert.string(), "--key", pki.server_key.string()},
        line);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      server_.stop();
      throw std::runtime_error("the HTTPS feed did not start");
    }
  }
  HttpsFeed(const HttpsFeed&) = delete;
  HttpsFeed& operator=(const HttpsFeed&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  testkit::Child server_;
  int port_ = 0;
};

// A minisign key pair without a password, made by Debian's minisign.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    run("minisign -G -W -p " + quote((dir / "key.pub").string()) + " -s " +
        quote((dir / "key.sec").string()));
  }
  std::string public_text() const { return read_file(dir_ / "key.pub"); }
  // The form of the configured setting: base64 of the key text.
  std::string pubkey_setting() const {
    return testkit::base64(public_text());
  }
  // The text of the signature file for `file`; `extra` adds minisign options (e.g. "-l").
  std::string sign(const fs::path& file, const std::string& extra = "") const {
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    run("minisign -S " + extra + " -s " + quote((dir_ / "key.sec").string()) + " -m " +
        quote(file.string()) + " -x " + quote(sig.string()) + " -t 'update test'");
    return read_file(sig);
  }

 private:
  fs::path dir_;
};

// One entry of a test archive.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string path;
  std::string data;    // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline Entry file(std::string path, std::string data, unsigned mode = 0644) {
  return {Entry::File, std::move(path), std::move(data), mode};
}
inline Entry dir(std::string path) { return {Entry::Dir, std::move(path), "", 0755}; }
inline Entry softlink(std::string path, std::string target) {
  return {Entry::Symlink, std::move(path), std::move(target), 0777};
}
inline Entry hardlink(std::string path, std::string target) {
  return {Entry::Hardlink, std::move(path), std::move(target), 0644};
}

// A gzip-compressed pax tar of `entries`, written as given (no path clean-up).
inline void write_archive(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write " + out.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case Entry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Entry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A program for the tree: writes "started <args>" to $OVEK_UPDATE_MARKER with its version.
inline std::string marker_program(const std::string& version) {
  return "#!/bin/sh\nprintf 'started %s' '" + version + "' >\"$OVEK_UPDATE_MARKER\"\n"
         "for a in \"$@\"; do printf ' %s' \"$a\" >>\"$OVEK_UPDATE_MARKER\"; done\n";
}

// The install tree's Contents/Info.plist, declaring `version` as the build writes it.
inline std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key><string>Ovek</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "  <key>CFBundleExecutable</key><string>tarnveil-desktop</string>\n"
         "</dict>\n</plist>\n";
}

// The entries of a well-formed tree of version `version`; its Info.plist may declare
// another one.
inline std::vector<Entry> good_tree(const std::string& version, const std::string& declared = "") {
  return {dir("Ovek.app/"),
          dir("Ovek.app/Contents/"),
          file("Ovek.app/Contents/Info.plist", info_plist(declared.empty() ? version : declared)),
          dir("Ovek.app/Contents/MacOS/"),
          file("Ovek.app/Contents/MacOS/tarnveil-desktop", marker_program(version), 0755),
          file("Ovek.app/Contents/Resources/version.txt", version + "\n"),
          dir("Ovek.app/Contents/PlugIns/TarnveilToken.appex/"),
          file("Ovek.app/Contents/PlugIns/TarnveilToken.appex/Info.json", "{\"v\":\"" + version + "\"}"),
          softlink("Ovek.app/Contents/Resources/current", "version.txt"),
          hardlink("Ovek.app/Contents/Resources/version-copy.txt",
                   "Ovek.app/Contents/Resources/version.txt")};
}

// Writes an installed tree of version `version` at `tree`.
inline void install_fake_tree(const fs::path& tree, const std::string& version) {
  write_file(tree / "Contents/MacOS/tarnveil-desktop", marker_program(version), 0755);
  write_file(tree / "Contents/Info.plist", info_plist(version));
  write_file(tree / "Contents/Resources/version.txt", version + "\n");
  write_file(tree / "Contents/Resources/only-in-old.txt", "old\n");
  fs::create_symlink("version.txt", tree / "Contents/Resources/current");
}

// Every entry under `root` with its type, permissions and bytes (or link target).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st {};
    lstat(p.c_str(), &st);
    std::string key = fs::relative(p, root).string();
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += " " + read_file(p);
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(p).string();
    out[key] = value;
  }
  return out;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A feed, its keys and an installed tree, all under one temporary folder.
class World {
 public:
  World()
      : pki_(make_pki(tmp_.path() / "pki")),
        key_(tmp_.path() / "key"),
        www_(tmp_.path() / "www"),
        feed_((fs::create_directories(www_), www_), pki_) {
    install_fake_tree(tree(), "0.2.0");
  }

  const fs::path& root() const { return tmp_.path(); }
  fs::path tree() const { return tmp_.path() / "apps" / "Ovek.app"; }
  fs::path www() const { return www_; }
  const MinisignKey& key() const { return key_; }
  const HttpsFeed& feed() const { return feed_; }

  ovek_updater::Settings settings() const {
    ovek_updater::Settings s;
    s.endpoints = {feed_.url("/updates/latest.json")};
    s.pubkey = key_.pubkey_setting();
    s.current_version = "0.2.0";
    s.install_tree = tree();
    s.ca_file = pki_.ca_cert;
    return s;
  }

  // Builds and signs an archive "name" of `entries`; returns the signature text.
  std::string publish_archive(const std::string& name, const std::vector<Entry>& entries,
                              const MinisignKey* signer = nullptr) const {
    write_archive(www_ / name, entries);
    return (signer ? *signer : key_).sign(www_ / name);
  }

  // Writes latest.json offering `version` for `target` at `url_path` with `signature`.
  void publish_manifest(const std::string& version, const std::string& url_path,
                        const std::string& signature,
                        const std::string& target = ovek_updater::current_target()) const {
    std::string sig_json;
    for (char c : signature) {
      if (c == '\n') sig_json += "\\n";
      else if (c == '"' || c == '\\') sig_json += std::string("\\") + c;
      else sig_json += c;
    }
    write_manifest_text("{\"version\":\"" + version + "\",\"notes\":\"Fixes\",\"pub_date\":"
                        "\"2026-05-01T10:00:00Z\",\"platforms\":{\"" + target + "\":{\"url\":\"" +
                        feed_.url(url_path) + "\",\"signature\":\"" + sig_json + "\"}}}");
  }
  void write_manifest_text(const std::string& text) const {
    write_file(www_ / "updates" / "latest.json", text);
  }

  // A good update of `version` published at /Ovek-<version>.tar.gz.
  void publish_good(const std::string& version) const {
    std::string name = "Ovek-" + version + ".tar.gz";
    publish_manifest(version, "/" + name, publish_archive(name, good_tree(version)));
  }

 private:
  TempDir tmp_;
  Pki pki_;
  MinisignKey key_;
  fs::path www_;
  HttpsFeed feed_;
};

}  // namespace update_test
