#pragma once
// Small owners of XCB resources shared by the platform layers.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvo::helper {

// A reply XCB allocated, freed with free().
template <class T>
using XReply = std::unique_ptr<T, decltype([](T* p) { std::free(p); })>;

// One connection to the X server and its first screen; empty when none answers.
struct XConn {
  explicit XConn(const char* name = nullptr) {
    int n = 0;
    c = xcb_connect(name, &n);
    if (xcb_connection_has_error(c) != 0) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < n && it.rem > 0; ++i) xcb_screen_next(&it);
    screen = it.rem > 0 ? it.data : nullptr;
  }
  ~XConn() {
    if (c != nullptr) xcb_disconnect(c);
  }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  explicit operator bool() const { return c != nullptr && screen != nullptr && xcb_connection_has_error(c) == 0; }

  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
};

// A System V shared-memory segment attached here and on the X server.
struct Shm {
  Shm() = default;
  ~Shm() { close(); }
  Shm(const Shm&) = delete;
  Shm& operator=(const Shm&) = delete;

  bool open(xcb_connection_t* conn, size_t bytes) {
    close();
    id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    // Marked for removal at once: the segment goes with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (p == reinterpret_cast<void*>(-1)) {
      id = -1;
      return false;
    }
    data = static_cast<uint8_t*>(p);
    size = bytes;
    c = conn;
    seg = xcb_generate_id(c);
    auto err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
    if (err != nullptr) {
      std::free(err);
      shmdt(data);
      data = nullptr;
      c = nullptr;
      return false;
    }
    return true;
  }
  void close() {
    if (c != nullptr) xcb_shm_detach(c, seg);
    if (data != nullptr) shmdt(data);
    c = nullptr;
    data = nullptr;
    id = -1;
  }

  xcb_connection_t* c = nullptr;
  int id = -1;
  uint32_t seg = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Whether the server has the extension. A request of an extension the server lacks closes the
// whole connection, so every layer asks this first.
inline bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const auto* d = xcb_get_extension_data(c, ext);
  return d != nullptr && d->present;
}

bool shm_grab_works(xcb_connection_t* c, xcb_screen_t* s);
bool has_xtest(xcb_connection_t* c);

}  // namespace tolvo::helper
