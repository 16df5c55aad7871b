#include "receiver/config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/base/goformat.h"
#include "lib/log/log.h"
#include "receiver/metrics/metrics.h"

namespace farrowlink::receiver::config {
namespace {

constexpr std::uint32_t kFileMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// Entries appearing in the folder may replace the file (rename over it, a new file, or a
// swapped symlink somewhere on its path).
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MOVED_TO;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool exists = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, true};
}

}  // namespace

class Watcher::Watch {
 public:
  Watch(std::string path, std::function<bool()> reload) : path_(std::move(path)), reload_(std::move(reload)) {}

  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // Sets the watches up; false when watching is impossible (then nothing is reloaded).
  bool Open() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      log::PrintLine("Error creating watcher:", std::strerror(errno));
      return false;
    }
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) {
      log::PrintLine("Error creating watcher:", std::strerror(errno));
      return false;
    }
    file_watch_ = ::inotify_add_watch(fd_, path_.c_str(), kFileMask);
    if (file_watch_ < 0) {
      log::PrintLine("Error adding file to watcher:", std::strerror(errno));
      return false;
    }
    watched_ = IdentityOf(path_);
    const auto slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, std::max<std::size_t>(slash, 1));
    folder_watch_ = ::inotify_add_watch(fd_, folder.c_str(), kFolderMask);
    log::PrintLine("Watching file for changes:", path_);
    return true;
  }

  void Run() { Loop(); }

  // Wakes the loop, which then ends; from any thread.
  void RequestStop() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }

 private:
  void Loop() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::PrintLine("Error watching file:", std::strerror(errno));
        return;
      }
      if (waits[1].revents != 0) return;
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        log::PrintLine("Error watching file:", std::strerror(errno));
        if (errno == EBADF || errno == EINVAL) return;
        continue;
      }
      if (length == 0) return;

      bool written = false;
      bool maybe_replaced = false;
      bool left = false;  // the watched file was deleted or moved away
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: the file may have changed in any way, so look again.
          written = true;
          maybe_replaced = true;
        } else if (event->wd == file_watch_) {
          if (event->mask & IN_MODIFY) written = true;
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) maybe_replaced = true;
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) left = true;
          if (event->mask & IN_IGNORED) Dropped();
        } else if (event->wd == folder_watch_) {
          maybe_replaced = true;
        }
      }

      if (maybe_replaced && FollowReplacement()) {
        log::PrintLine("Configuration file replaced: ", path_);
        Reload();
      } else if (written) {
        log::PrintLine("Configuration file modified: ", path_);
        Reload();
      } else if (left && !IdentityOf(path_).exists) {
        // Nothing is loaded: what the receiver serves stays as it was, and operators should
        // know that it no longer follows a file.
        log::PrintLine(Sprintf("Configuration file %s removed: keeping the last good configuration until a file is "
                               "written there again", path_));
      }
    }
  }

  void Reload() {
    metrics::Figures& figures = metrics::Receiver();
    (reload_() ? figures.reloads_ok : figures.reloads_failed).Add();
  }

  // The kernel removed the file watch (the file is gone, or its file system unmounted). The
  // identity is forgotten with it: a file created again at the path may get the same inode
  // number, and must still count as a new file to follow.
  void Dropped() {
    file_watch_ = -1;
    watched_ = {};
  }

  // True when the path now names another file than the one watched, or names a file again
  // after the watch was dropped; the watch moves to it.
  bool FollowReplacement() {
    const Identity now = IdentityOf(path_);
    if (!now.exists || (file_watch_ >= 0 && now == watched_)) return false;
    if (file_watch_ >= 0) ::inotify_rm_watch(fd_, file_watch_);
    file_watch_ = ::inotify_add_watch(fd_, path_.c_str(), kFileMask);
    if (file_watch_ < 0) {
      // Gone again between the look and the watch; the folder watch reports its next arrival.
      watched_ = {};
      return false;
    }
    // The identity is that of the file now watched, which a swap after the look may have changed.
    watched_ = IdentityOf(path_);
    return true;
  }

  std::string path_;
  std::function<bool()> reload_;
  int fd_ = -1;
  int stop_fd_ = -1;  // written once to end the loop
  int file_watch_ = -1;
  int folder_watch_ = -1;
  Identity watched_;
};

Watcher::Watcher(std::string path, std::function<bool()> reload)
    : watch_(std::make_unique<Watch>(std::move(path), std::move(reload))) {
  if (!watch_->Open()) return;
  thread_ = std::thread([watch = watch_.get()] { watch->Run(); });
}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  if (!thread_.joinable()) return;
  watch_->RequestStop();
  thread_.join();
}

}  // namespace farrowlink::receiver::config
