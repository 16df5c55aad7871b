#include "client/host/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::client::host {
namespace {

constexpr std::string_view kSpace = " \t\r\v\f";
constexpr std::size_t kAddressWidth = 16;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kSpace, at)) != std::string_view::npos) {
    const auto end = text.find_first_of(kSpace, at);
    words.push_back(text.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

std::string ErrnoText(std::string_view operation, const std::string& path, int error) {
  return Sprintf("%s %s: %s", operation, path, std::strerror(error));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Close reports the last write-back error on some file systems, so it is checked.
  int Close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view text, off_t offset, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoText("write", path, n < 0 ? errno : ENOSPC));
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// How a replacement by rename ended: done, failed for good, or impossible here but the file
// itself can still be rewritten in place.
struct RenameOutcome {
  Status status;
  bool in_place_possible = false;
};

// ".hosts.farrowlink-" for /etc/hosts; mkostemp puts six characters after it.
std::string TemporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".farrowlink-";
}
constexpr std::size_t kTemporarySuffixLength = 6;

// The failures of a step of the replacement that say this folder or this file cannot be
// replaced here (a read-only folder with the file itself bind-mounted writable, as a service
// confined to the hosts file sees it; a mount point; a security module's refusal; an owner the
// process may not give away), while the file may still be writable where it is.
bool InPlaceMayWork(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

RenameOutcome ReplaceByRename(const std::string& path, std::string_view text, const struct stat* old) {
  const std::filesystem::path target(path);
  std::string temp = (target.parent_path() / (TemporaryPrefix(target) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // A folder we may not write to can still hold a file we may: rewrite that one in place.
    return {Fail(ErrnoText("create temporary file beside", path, error)), old != nullptr && InPlaceMayWork(error)};
  }
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temp};

  if (auto written = WriteAll(fd.get(), text, 0, temp); !written) return {written};
  const mode_t mode = old ? (old->st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) return {Fail(ErrnoText("chmod", temp, errno))};
  if (old && ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
    // Renamed, the file would change hands; rewritten in place it keeps its owner.
    const int error = errno;
    return {Fail(ErrnoText("chown", temp, error)), InPlaceMayWork(error)};
  }
  if (::fsync(fd.get()) != 0) return {Fail(ErrnoText("sync", temp, errno))};
  if (fd.Close() != 0) return {Fail(ErrnoText("close", temp, errno))};

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    return {Fail(ErrnoText("rename over", path, error)), old != nullptr && InPlaceMayWork(error)};
  }
  cleanup.renamed = true;
  // The rename itself is durable once the folder is flushed; a failure here leaves a complete
  // file either way, old or new, so it is not reported.
  UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

// The file stays whole at every step: the space for the new text is secured before the first
// byte changes, the text goes in with one write, and only then is any old tail cut off.
Status WriteInPlace(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return Fail(ErrnoText("open", path, errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return Fail(ErrnoText("stat", path, errno));
  if (!text.empty()) {
    const int reserved = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(text.size()));
    if (reserved == EOPNOTSUPP || reserved == EINVAL) {
      // No way to reserve blocks here: check that the growth fits in what is free.
      struct statvfs space{};
      if (::fstatvfs(fd.get(), &space) != 0) return Fail(ErrnoText("statvfs", path, errno));
      const auto growth = text.size() > static_cast<std::size_t>(info.st_size) ? text.size() - info.st_size : 0;
      const auto free_bytes = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
      if (growth + space.f_frsize > free_bytes) return Fail(ErrnoText("reserve space for", path, ENOSPC));
    } else if (reserved != 0) {
      return Fail(ErrnoText("reserve space for", path, reserved));
    }
  }
  if (auto written = WriteAll(fd.get(), text, 0, path); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return Fail(ErrnoText("truncate", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoText("sync", path, errno));
  if (fd.Close() != 0) return Fail(ErrnoText("close", path, errno));
  return {};
}

}  // namespace

HostsFile HostsFile::Parse(std::string_view text) {
  HostsFile file;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view ending = end == std::string_view::npos ? "" : "\n";
    if (!raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
      ending = end == std::string_view::npos ? "\r" : "\r\n";
    }

    Line line{.raw = std::string(raw), .ending = std::string(ending)};
    const auto hash = raw.find('#');
    const auto words = Words(raw.substr(0, hash));
    if (words.size() >= 2) {
      line.address = Lower(words[0]);
      for (std::size_t i = 1; i < words.size(); ++i) line.host_names.push_back(Lower(words[i]));
      if (hash != std::string_view::npos) line.comment = std::string(raw.substr(hash + 1));
    }
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::string HostsFile::Serialize() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (!line.rewritten) {
      text += line.raw;
      text += line.ending;
    } else {
      text += line.address;
      if (line.address.size() < kAddressWidth) text.append(kAddressWidth - line.address.size(), ' ');
      for (const std::string& name : line.host_names) {
        text += ' ';
        text += name;
      }
      if (!line.comment.empty()) {
        text += " #";
        text += line.comment;
      }
      text += line.ending == "\r\n" ? "\r\n" : "\n";
    }
    // A last line without a line end gets one when a line now follows it.
    if (i + 1 < lines_.size() && !text.ends_with('\n')) text += '\n';
  }
  return text;
}

Result<HostsFile> HostsFile::Load(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoText("open", path, errno));
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return Parse(text);
}

Status HostsFile::Save(const std::string& path) const {
  const std::string text = Serialize();
  // A hosts file that is a symbolic link is written where it points, and stays a link.
  std::string target = path;
  std::error_code ignored;
  if (std::filesystem::is_symlink(path, ignored)) {
    const auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) target = resolved.string();
  }

  struct stat old{};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrnoText("stat", target, errno));

  RenameOutcome replaced = ReplaceByRename(target, text, exists ? &old : nullptr);
  if (replaced.status || !replaced.in_place_possible) return replaced.status;

  log::Structured(log::StructuredLevel::kWarn, "hosts file cannot be replaced by a rename; rewriting it in place",
                  {{"path", target}, {"err", replaced.status.error().text()}});
  return WriteInPlace(target, text);
}

std::vector<std::string> HostsFile::HostNamesByAddress(std::string_view address) const {
  const std::string wanted = Lower(address);
  std::vector<std::string> names;
  for (const Line& line : lines_)
    if (!line.address.empty() && line.address == wanted)
      names.insert(names.end(), line.host_names.begin(), line.host_names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> HostsFile::AddressesByHostName(std::string_view host_name) const {
  const std::string wanted = Lower(host_name);
  std::vector<std::pair<std::string, std::string>> found;
  for (const Line& line : lines_)
    for (const std::string& name : line.host_names)
      if (name == wanted) found.emplace_back(line.address, name);
  return found;
}

void HostsFile::AddHostName(std::string_view address, std::string_view host_name) {
  const std::string wanted_address = Lower(Trim(address));
  const std::string name = Lower(Trim(host_name));
  if (wanted_address.empty() || name.empty()) return;

  const auto carries = [&](const Line& line) { return std::ranges::find(line.host_names, name) != line.host_names.end(); };
  const auto first_carrier = std::ranges::find_if(lines_, carries);
  if (first_carrier != lines_.end() && first_carrier->address == wanted_address) return;

  const auto first_of_address = std::ranges::find_if(lines_, [&](const Line& line) { return line.address == wanted_address; });
  if (first_of_address != lines_.end()) {
    if (!carries(*first_of_address)) {
      first_of_address->host_names.push_back(name);
      first_of_address->rewritten = true;
    }
    return;
  }
  lines_.push_back(Line{.address = wanted_address, .host_names = {name}, .rewritten = true});
}

void HostsFile::RemoveAddress(std::string_view address) {
  const std::string wanted = Lower(address);
  if (wanted.empty()) return;
  std::erase_if(lines_, [&](const Line& line) { return line.address == wanted; });
}

void HostsFile::RemoveAddressLinesWith(std::string_view address, std::string_view host_name) {
  const std::string wanted = Lower(address);
  const std::string name = Lower(host_name);
  if (wanted.empty() || name.empty()) return;
  std::erase_if(lines_, [&](const Line& line) {
    return line.address == wanted && std::ranges::find(line.host_names, name) != line.host_names.end();
  });
}

bool HostsFile::MapsWithout(std::string_view host_name, std::string_view marker) const {
  const auto bare = [](std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return Lower(name);
  };
  const std::string wanted = bare(host_name);
  const std::string mark = Lower(marker);
  if (wanted.empty()) return false;
  return std::ranges::any_of(lines_, [&](const Line& line) {
    if (line.address.empty() || std::ranges::find(line.host_names, mark) != line.host_names.end()) return false;
    return std::ranges::any_of(line.host_names, [&](const std::string& name) { return bare(name) == wanted; });
  });
}

std::size_t RemoveLeftoverTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = TemporaryPrefix(target);
  std::error_code error;
  std::filesystem::directory_iterator folder(target.parent_path(), error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : folder) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffixLength) continue;
    // Never follow a link or touch another user's file that happens to carry the name.
    struct stat info{};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  if (removed > 0)
    log::LogInfo("removed %d temporary hosts files left by an earlier save that did not finish", removed);
  return removed;
}

}  // namespace farrowlink::client::host
