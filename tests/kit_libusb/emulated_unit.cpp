/*
 * Emulates one USB device for libusb through a umockdev testbed. Plug writes a sysfs record and a
 * FIFO device node, and HandleIoctl answers the usbdevfs requests that libusb sends to that node.
 * A bulk write on endpoint 0x02 goes into the VirtualUnit and completes at once. A submitted read
 * is queued by endpoint until AnswerReadsLocked fills it from the unit's reply, or until Unplug or
 * a discard ends it. Completed requests wait in completed_ until reaped; UpdateWakeupLocked makes
 * the FIFO writable exactly while that queue is non-empty, and everything is guarded by mutex_,
 * with changed_ waking waiting test threads.
 */
#include "emulated_unit.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace kit_libusb_test {
namespace {

// Only writes on this endpoint reach the unit and are recorded; writes on any other OUT endpoint
// still complete with their full length but have no effect.
constexpr uint8_t kCommandEndpoint = 0x02;
// The only IN endpoint whose waiting reads AnswerReadsLocked fills; a read on any other IN
// endpoint stays queued until it is discarded or the device is unplugged.
constexpr uint8_t kReplyEndpoint = 0x83;
// Used both as the size of each write in the initial fill and as the one read or write that raises
// or lowers the wakeup.
constexpr size_t kPipeChunk = 4096;  // a FIFO is writable while at least this much room is free

// Two lowercase hex digits per byte, high nibble first, e.g. {0x12, 0xAB} gives "12ab", the form
// the record's H: line takes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// What the kernel shows in the binary sysfs attribute "descriptors": the device descriptor, then
// the configuration with interface 0 and its three bulk endpoints (512-byte packets).
std::vector<uint8_t> Descriptors(uint16_t vendor_id, uint16_t product_id) {
  // Split a 16-bit id low byte first, as USB descriptors store it: 0x1234 gives lo 0x34, then hi
  // 0x12.
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  return {
      0x12,           0x01,          0x00,
      0x02,           0x00,          0x00,
      0x00,           0x40,  // USB 2.0, class per interface, ep0 64 bytes
      lo(vendor_id),  hi(vendor_id), lo(product_id),
      hi(product_id), 0x00,          0x01,
      0x00,           0x00,          0x00,
      0x01,  // release 1.00, no strings, 1 configuration
      0x09,           0x02,          39,
      0x00,           0x01,          0x01,
      0x00,           0x80,          0x32,  // configuration 1, 1 interface
      0x09,           0x04,          0x00,
      0x00,           0x03,          0xFF,
      0x00,           0x00,          0x00,  // interface 0, 3 endpoints, vendor class
      0x07,           0x05,          0x02,
      0x02,           0x00,          0x02,
      0x00,  // 0x02 bulk OUT
      0x07,           0x05,          0x81,
      0x02,           0x00,          0x02,
      0x00,  // 0x81 bulk IN
      0x07,           0x05,          0x83,
      0x02,           0x00,          0x02,
      0x00,  // 0x83 bulk IN
  };
}

// Formats one int into a 128-byte buffer; snprintf cuts longer output but still ends it with a
// NUL, so data() is always a terminated string.
std::string Printf(const char* format, int value) {
  std::array<char, 128> text{};
  (void)std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

// Views a resolved ioctl data block as the usbdevfs_urb it holds; writes through this pointer
// change that block's copy of the request.
usbdevfs_urb* UrbOf(UMockdevIoctlData* data) {
  return reinterpret_cast<usbdevfs_urb*>(data->data);
}

}  // namespace

// Holds one testbed reference for the bus's lifetime, given back in the destructor.
EmulatedBus::EmulatedBus() : testbed_(umockdev_testbed_new()) {}

EmulatedBus::~EmulatedBus() {
  g_object_unref(testbed_);
}  // removes the testbed's folder

// The getter returns a newly allocated copy of the root, freed here; with root R, the path
// /dev/bus/usb/001/002 becomes R/dev/bus/usb/001/002.
std::string EmulatedBus::RealPath(const std::string& path) const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string real = std::string(root) + path;
  g_free(root);
  return real;
}

// Address 2 gives the syspath ending in usb1/1-2 and the node /dev/bus/usb/001/002. Both stay
// fixed for the object's life, so a replug reuses them. The handler exists from here on, but only
// the first Plug attaches it to the node.
EmulatedUnit::EmulatedUnit(EmulatedBus& bus, Identity identity)
    : bus_(bus),
      identity_(identity),
      syspath_(Printf("/devices/pci0000:00/0000:00:14.0/usb1/1-%d", identity.address)),
      devnode_(Printf("/dev/bus/usb/001/%03d", identity.address)),
      epoch_(std::chrono::steady_clock::now()),
      handler_(umockdev_ioctl_base_new()),
      unit_(identity.unit_id, {0.0, 0.0, 0.0}) {
  // The signal passes this object as user data; the destructor disconnects the handlers by that
  // same pointer before releasing the queued requests.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedUnit::OnIoctl), this);
}

// Detaching the handler and disconnecting the signal come first, so the queues are emptied only
// after requests stop arriving. Each Urb holds references to its client and its data blocks, which
// Release drops.
EmulatedUnit::~EmulatedUnit() {
  if (created_) (void)umockdev_testbed_detach_ioctl(bus_.testbed(), devnode_.c_str(), nullptr);
  g_signal_handlers_disconnect_by_data(handler_, this);
  {
    std::lock_guard lock(mutex_);
    for (auto& [endpoint, reads] : waiting_reads_) {
      for (Urb& urb : reads) Release(urb);
    }
    for (Urb& urb : completed_) Release(urb);
    waiting_reads_.clear();
    completed_.clear();
  }
  // The FIFO end opened by Plug; it stays -1 if Plug never got that far.
  if (wakeup_fd_ >= 0) close(wakeup_fd_);
  g_object_unref(handler_);
}

// The first call attaches the handler, makes the FIFO and adds the device record. Any later call
// only sends an "add" uevent for the record that already exists, since Unplug only sent "remove".
void EmulatedUnit::Plug() {
  {
    std::lock_guard lock(mutex_);
    // Set before the device is announced, so requests that libusb sends as soon as it sees the
    // device are not refused with ENODEV.
    plugged_ = true;
  }
  if (created_) {
    umockdev_testbed_uevent(bus_.testbed(), ("/sys" + syspath_).c_str(), "add");
    return;
  }
  // Set before anything that can throw. A later Plug then only sends an add uevent, and the
  // destructor detaches whatever the attach did.
  created_ = true;
  GError* error = nullptr;
  // The request handler and the device node exist before the device appears, so that libusb can
  // open it as soon as it hears of it.
  if (!umockdev_testbed_attach_ioctl(bus_.testbed(), devnode_.c_str(), handler_, &error)) {
    const std::string message = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("attach_ioctl: " + message);
  }
  const std::string node = bus_.RealPath(devnode_);
  (void)g_mkdir_with_parents(bus_.RealPath("/dev/bus/usb/001").c_str(), 0755);
  // Opening the FIFO read-write and non-blocking means the open needs no separate reader. It also
  // lets the fill loop below stop when the pipe is full instead of blocking.
  if (mkfifo(node.c_str(), 0666) != 0 || (wakeup_fd_ = open(node.c_str(), O_RDWR | O_NONBLOCK)) < 0) {
    throw std::runtime_error("device node FIFO: " + node);
  }
  std::array<char, kPipeChunk> fill{};
  // Writes zeroed chunks until write stops succeeding because the pipe is full, so the node starts
  // out not writable; UpdateWakeupLocked later drains or refills exactly one chunk.
  while (write(wakeup_fd_, fill.data(), fill.size()) > 0) {
  }

  // The record leaves out the node ("N:"): umockdev would replace the FIFO by a plain file. libusb
  // finds the node from the bus and device numbers.
  const uint16_t vid = identity_.vendor_id, pid = identity_.product_id;
  const int address = identity_.address;
  // The same address fills DEVNUM with three digits and devnum unpadded, e.g. 2 gives 002 and 2.
  // PRODUCT prints the ids in unpadded hex, while idVendor and idProduct use four digits.
  std::array<char, 2048> record{};
  (void)std::snprintf(record.data(), record.size(),
                      "P: %s\n"
                      "E: SUBSYSTEM=usb\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: DRIVER=usb\n"
                      "E: BUSNUM=001\n"
                      "E: DEVNUM=%03d\n"
                      "E: DEVNAME=%s\n"
                      "E: PRODUCT=%x/%x/100\n"
                      "A: busnum=1\\n\n"
                      "A: devnum=%d\\n\n"
                      "A: bConfigurationValue=1\\n\n"
                      "A: bNumInterfaces= 1\\n\n"
                      "A: speed=480\\n\n"
                      "A: idVendor=%04x\\n\n"
                      "A: idProduct=%04x\\n\n"
                      "H: descriptors=%s\n",
                      syspath_.c_str(), address, devnode_.c_str(), vid, pid, address, vid, pid,
                      Hex(Descriptors(vid, pid)).c_str());
  // Also announces the device ("add").
  if (!umockdev_testbed_add_from_string(bus_.testbed(), record.data(), &error)) {
    const std::string message = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("add_from_string: " + message);
  }
}

// Ends every waiting read with -ESHUTDOWN and moves it to completed_ so libusb can still reap it,
// then raises the wakeup. Completed but unreaped requests are kept. The remove uevent is sent
// after the lock is dropped.
void EmulatedUnit::Unplug() {
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    // On a disconnect the kernel ends what waits at the device with ESHUTDOWN.
    for (auto& [endpoint, reads] : waiting_reads_) {
      for (Urb& urb : reads) CompleteLocked(urb, -ESHUTDOWN, 0);
      reads.clear();
    }
    UpdateWakeupLocked();
  }
  umockdev_testbed_uevent(bus_.testbed(), ("/sys" + syspath_).c_str(), "remove");
}

std::vector<std::vector<uint8_t>> EmulatedUnit::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

int EmulatedUnit::ClearHalts(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = clear_halts_.find(endpoint);
  return it == clear_halts_.end() ? 0 : it->second;
}

void EmulatedUnit::SetClaimedElsewhere(bool claimed) {
  std::lock_guard lock(mutex_);
  claimed_elsewhere_ = claimed;
}

int EmulatedUnit::Claims() const {
  std::lock_guard lock(mutex_);
  return claims_;
}

// Counts reads still waiting on any endpoint plus completed requests not yet reaped. A write
// counts from submission until it is reaped, because it completes at once.
int EmulatedUnit::Outstanding() const {
  std::lock_guard lock(mutex_);
  size_t count = completed_.size();
  for (const auto& [endpoint, reads] : waiting_reads_) count += reads.size();
  return static_cast<int>(count);
}

// Returns false if the deadline passes first. The predicate is checked under the lock each time
// changed_ fires, and Submit notifies after queuing a read.
bool EmulatedUnit::WaitForWaitingRead(uint8_t endpoint, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    const auto it = waiting_reads_.find(endpoint);
    return it != waiting_reads_.end() && !it->second.empty();
  });
}

// Static trampoline for the GObject signal, which delivers this object as the user data.
gboolean EmulatedUnit::OnIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedUnit*>(self)->HandleIoctl(client);
}

// Returns TRUE when the request was answered here and FALSE to let umockdev's default handling
// run. The lock is held for the whole request, so Submit, Reap and Discard run under it without
// taking it themselves.
gboolean EmulatedUnit::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(mutex_);
  // Maps 0 to a result of 0, and any errno to a result of -1 with that errno, the way an ioctl
  // reports.
  const auto finish = [client](int error) {
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    return TRUE;
  };

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // Resolves the argument pointer to a 4-byte block in the caller's memory and writes the
      // capability bits into it.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
      g_object_unref(caps);
      return finish(0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:  // no kernel driver is bound here: detaching is a plain claim
      if (!plugged_) return finish(ENODEV);
      // This check comes after the plugged check, so an unplugged device answers ENODEV even while
      // claimed elsewhere. A refused claim does not count in claims_.
      if (claimed_elsewhere_) return finish(EBUSY);
      ++claims_;
      return finish(0);
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_RESETEP:
    case USBDEVFS_IOCTL:  // (re)connecting a kernel driver after release: there is none to bind
      return finish(plugged_ ? 0 : ENODEV);
    case USBDEVFS_CLEAR_HALT: {
      if (!plugged_) return finish(ENODEV);
      UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      // The argument points at an unsigned int endpoint number whose low byte keys the count, e.g.
      // 0x83.
      ++clear_halts_[static_cast<uint8_t>(*reinterpret_cast<unsigned int*>(endpoint->data))];
      g_object_unref(endpoint);
      changed_.notify_all();
      return finish(0);
    }
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, arg);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg);
    default:
      return FALSE;  // umockdev's own answer (GETDRIVER: no driver, ...)
  }
}

// Takes only bulk requests with a non-negative length. An IN endpoint (bit 7 set, e.g. 0x83)
// queues the request. An OUT endpoint has its data copied out, a write on 0x02 is fed to the unit,
// and the request completes at once with its full length. In every accepted case the ioctl itself
// returns 0, and the outcome is collected later by REAPURB.
gboolean EmulatedUnit::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (!plugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  Urb urb{client, umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), nullptr};
  usbdevfs_urb* request = UrbOf(urb.urb);
  if (request->type != USBDEVFS_URB_TYPE_BULK || request->buffer_length < 0) {
    g_object_unref(urb.urb);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }
  // The Urb keeps the client beyond this call, so it takes a reference here, which Release drops
  // after reaping. The refusal paths above return before this point and hold none.
  g_object_ref(client);
  const auto length = static_cast<size_t>(request->buffer_length);
  if (length > 0) {
    // The urb's buffer field points into the caller's memory; resolving it at that offset maps
    // length bytes of it, so reply bytes written later land in the caller's buffer.
    urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer), length, nullptr);
  }
  if ((request->endpoint & 0x80) != 0) {
    waiting_reads_[request->endpoint].push_back(urb);
  } else {
    std::vector<uint8_t> bytes(length);
    if (length > 0) std::copy_n(urb.buffer->data, length, bytes.begin());
    if (request->endpoint == kCommandEndpoint) {
      unit_.Command(bytes, NowNs());
      commands_.push_back(std::move(bytes));
    }
    CompleteLocked(urb, 0, length);
  }
  // A write on 0x02 may have produced a reply, and this hands it to a waiting 0x83 read in the
  // same locked step. A read submitted after its reply was already ready is answered here too.
  AnswerReadsLocked();
  changed_.notify_all();
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

// Serves REAPURB and REAPURBNDELAY alike and never blocks. When this client has nothing completed,
// it answers EAGAIN while plugged and ENODEV after Unplug. Only requests that came through the
// same open file are matched, oldest first.
gboolean EmulatedUnit::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto it = std::find_if(completed_.begin(), completed_.end(),
                               [client](const Urb& urb) { return urb.client == client; });
  if (it == completed_.end()) {
    umockdev_ioctl_client_complete(client, -1, plugged_ ? EAGAIN : ENODEV);
    return TRUE;
  }
  Urb urb = *it;
  completed_.erase(it);
  // The argument is a struct usbdevfs_urb**: point it at the caller's own request block.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  (void)umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
  // completed_ has shrunk, so the wakeup may need to be lowered before libusb polls again.
  UpdateWakeupLocked();
  umockdev_ioctl_client_complete(client, 0, 0);  // copies the request block and its data back
  g_object_unref(slot);
  // References are dropped only after the ioctl is completed, since completing it still uses the
  // request block.
  Release(urb);
  return TRUE;
}

// libusb takes back a read that timed out.
gboolean EmulatedUnit::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // The argument holds the caller's address of the request block, matched against the client
  // address umockdev recorded when it resolved the block. A found read completes with -ENOENT and
  // must still be reaped. A request that is no longer waiting, because it already completed or is
  // unknown, gets EINVAL.
  const gulong address = *reinterpret_cast<gulong*>(arg->data);
  for (auto& [endpoint, reads] : waiting_reads_) {
    const auto it = std::find_if(reads.begin(), reads.end(), [&](const Urb& urb) {
      return urb.client == client && urb.urb->client_addr == address;
    });
    if (it != reads.end()) {
      CompleteLocked(*it, -ENOENT, 0);
      reads.erase(it);
      UpdateWakeupLocked();
      changed_.notify_all();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
  return TRUE;
}

// Takes the Urb by value and appends it to completed_; the caller removes it from waiting_reads_
// itself. status is 0 or a negative errno, and length is what the caller sees in actual_length.
void EmulatedUnit::CompleteLocked(Urb urb, int status, size_t length) {
  usbdevfs_urb* request = UrbOf(urb.urb);
  request->status = status;
  request->actual_length = static_cast<int>(length);
  completed_.push_back(urb);
  UpdateWakeupLocked();
}

// Pairs replies with waiting 0x83 reads in order, one reply per read. A 70-byte reply for a
// 64-byte buffer copies 64 bytes and ends that read with -EOVERFLOW; the other 6 bytes are
// dropped, not kept for the next read.
void EmulatedUnit::AnswerReadsLocked() {
  // operator[] creates the 0x83 queue if it is absent, so an empty map is fine here.
  auto& reads = waiting_reads_[kReplyEndpoint];
  while (!reads.empty() && unit_.HasReply()) {
    const std::vector<uint8_t> reply = unit_.TakeReply();
    Urb urb = reads.front();
    reads.pop_front();
    const size_t room = static_cast<size_t>(UrbOf(urb.urb)->buffer_length);
    const size_t length = std::min(reply.size(), room);
    if (length > 0) std::copy_n(reply.begin(), length, urb.buffer->data);
    CompleteLocked(urb, reply.size() > room ? -EOVERFLOW : 0, length);
  }
}

// Lets libusb's poll see the node writable exactly while a request is ready to reap.
void EmulatedUnit::UpdateWakeupLocked() {
  // Before the first Plug there is no FIFO and nothing to signal.
  if (wakeup_fd_ < 0) return;
  const bool wanted = !completed_.empty();
  std::array<char, kPipeChunk> chunk{};
  // Reading one chunk frees room so the node polls writable, and writing it back fills the pipe
  // again. wakeup_raised_ records which state the pipe is in, so repeated calls never drain or
  // refill twice.
  if (wanted && !wakeup_raised_) {
    if (read(wakeup_fd_, chunk.data(), chunk.size()) > 0) wakeup_raised_ = true;
  } else if (!wanted && wakeup_raised_) {
    if (write(wakeup_fd_, chunk.data(), chunk.size()) > 0) wakeup_raised_ = false;
  }
}

// g_clear_object unrefs and nulls each pointer, and skips one that is already null, such as the
// buffer of a zero-length request.
void EmulatedUnit::Release(Urb& urb) {
  g_clear_object(&urb.buffer);
  g_clear_object(&urb.urb);
  g_clear_object(&urb.client);
}

// Nanoseconds since this object was constructed, the time base passed to the unit's Command.
uint64_t EmulatedUnit::NowNs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_)
          .count());
}

}  // namespace kit_libusb_test
