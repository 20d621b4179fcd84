/* wdapi1021: the USB driver kit that PELCORIO stands on.
 *
 * One driver connection per process. While it is open the kit watches the bus for devices that
 * match the caller's match record, opens each one it finds (present at WDU_Init or plugged in
 * later) and reports it to the caller's attach handler; when the device goes away it reports it to
 * the detach handler. Both handlers run on a thread of the kit's own, one event at a time, never
 * inside a USB library callback, so they may make synchronous transfers.
 *
 * One of three backends serves the connection, chosen once at WDU_Init:
 *   - USB on Linux (default there): libusb-1.0, with hotplug where the platform has it and a
 *     rescan otherwise.
 *   - USB on Windows (default there): WinUSB, for units bound to it by the INF that comes with the
 *     kit; arrivals and removals through device notices.
 *   - Virtual units: when the environment variable PELCOR_VIRTUAL_UNITS names units (see
 *     wdapi1021_virtual.h), simulated PELCOR-Z units instead of USB, on every platform.
 *
 * Handles are opaque values, never pointers. A device handle stays safe to pass after its device
 * has gone and after WDU_Uninit: every call on it then fails with WDU_E_NO_DEVICE.
 *
 * All functions may be called from any thread. Results are plain status values; nothing throws.
 */
#ifndef WDAPI1021_H
#define WDAPI1021_H

#include <stdint.h>

/* The C interface of the kit's shared library: exported by its own build (CMake defines
 * wdapi1021_EXPORTS there), imported by its callers. WDAPI1021_STATIC: the kit is linked statically
 * (the test programs on Windows). */
#if defined(_WIN32)
#if defined(WDAPI1021_STATIC)
#define WDAPI_EXPORT
#elif defined(wdapi1021_EXPORTS)
#define WDAPI_EXPORT __declspec(dllexport)
#else
#define WDAPI_EXPORT __declspec(dllimport)
#endif
#else
#define WDAPI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status values. 0 is success; every other value is a failure. */
enum {
  WDU_OK = 0,
  WDU_E_INVALID_ARGUMENT = 0x1001, /* a null pointer, an unknown pipe, a bad direction */
  WDU_E_ALREADY_OPEN = 0x1002,     /* WDU_Init while a driver connection is open */
  WDU_E_BAD_DRIVER = 0x1003,       /* WDU_Uninit with a value that is not the open connection */
  WDU_E_NO_DEVICE = 0x1004,        /* the device handle is unknown, stale, or its device has gone */
  WDU_E_TIMEOUT = 0x1005,          /* the transfer did not complete within its timeout */
  WDU_E_IO = 0x1006,               /* the transfer failed on the bus (stall, overflow, pipe error) */
  WDU_E_BACKEND = 0x1007,          /* the backend could not start (no USB access, bad configuration) */
  WDU_E_RESOURCES = 0x1008         /* out of memory, threads or handle slots */
};

typedef uintptr_t WduDriver; /* 0: no driver connection */
typedef uintptr_t WduDevice; /* 0 is never a valid device */
typedef uintptr_t OsMutex;   /* 0 is never a valid lock */

/* Direction argument of WDU_Transfer. */
enum { WDU_DIR_WRITE = 0, WDU_DIR_READ = 1 };

/* Options of WDU_Init. WDU_INIT_REPORT_PRESENT: report devices already plugged in at WDU_Init too,
 * not only those plugged in later. */
enum { WDU_INIT_REPORT_PRESENT = 1 };

/* One match record. A field of 0 matches any value; a device matches when every nonzero field
 * equals the device's value. */
typedef struct WduMatch {
  uint16_t vendor_id;
  uint16_t product_id;
  uint8_t device_class;
  uint8_t interface_class;
  uint8_t reserved[2]; /* must be 0 */
} WduMatch;

/* What the kit knows of a device when it reports it. Valid only during the attach call. */
typedef struct WduDeviceInfo {
  uint16_t vendor_id;
  uint16_t product_id;
  uint8_t bus_number;   /* 0 for a virtual unit */
  uint8_t port_address; /* 0 for a virtual unit */
} WduDeviceInfo;

/* Attach handler: return nonzero to accept the device, 0 to reject it (the kit then closes it and
 * never reports its departure). Detach handler: the device has gone; transfers on its handle
 * already fail. A handler may make transfers on its own device but must not call WDU_Init or
 * WDU_Uninit. */
typedef int32_t (*WduAttachHandler)(WduDevice device, const WduDeviceInfo* info, void* context);
typedef void (*WduDetachHandler)(WduDevice device, void* context);
typedef void (*WduPowerHandler)(WduDevice device, uint32_t event, void* context);

typedef struct WduEventTable {
  WduAttachHandler attach; /* may be null: every device is accepted */
  WduDetachHandler detach; /* may be null */
  WduPowerHandler power;   /* never called by this kit; must be null */
  void* context;           /* passed to the handlers unchanged */
} WduEventTable;

/* Opens the driver connection. On success returns WDU_OK and stores a nonzero handle in *driver;
 * from then on the kit reports matching devices to events->attach. On failure *driver is 0.
 * match_count must be at least 1. The match records and the event table are copied. On Windows
 * the kit's DLL and the DLL that holds the handlers stay loaded until WDU_Uninit, also when their
 * loader frees them meanwhile: the kit's threads run in them. */
WDAPI_EXPORT uint32_t WDU_Init(WduDriver* driver, const WduMatch* matches, uint32_t match_count,
                               const WduEventTable* events, uint32_t options);

/* Ends the driver connection: stops the kit's threads, waits for a handler that is running, and
 * releases every device. No handler runs after it returns. Every device handle fails from then on.
 * Must not be called from inside a handler. */
WDAPI_EXPORT uint32_t WDU_Uninit(WduDriver driver);

/* Waits until every device that was present at the latest WDU_Init (with WDU_INIT_REPORT_PRESENT)
 * has been reported: its attach handler has returned, or it was found unusable. A caller that
 * wants to see the units plugged in at the start calls it after WDU_Init; the handlers' transfers
 * may take long on a slow bus. Must not be called from inside a handler. timeout_ms 0: no limit
 * (every handler's transfers are bounded by their own timeouts).
 * @returns WDU_OK  they have been reported, or no driver connection is open (WDU_Uninit ends the
 *                  wait)
 *          WDU_E_TIMEOUT  not within timeout_ms */
WDAPI_EXPORT uint32_t WDU_WaitPresentReported(uint32_t timeout_ms);

/* One transfer on a pipe of the unit: 0x02 (bulk OUT, endpoint 2), 0x83 (bulk IN, endpoint 3) or
 * 0x81 (IN, endpoint 1). direction WDU_DIR_WRITE sends length bytes from buffer; WDU_DIR_READ
 * receives at most length bytes into it. transferred may be null; when it is not, *transferred
 * receives the count of bytes moved on every return, 0 when none were. setup_packet (8 bytes, may
 * be null) is for control pipes and is unused on bulk pipes. options must be 0. Blocks for at most
 * timeout_ms milliseconds (0: no limit).
 * @returns WDU_OK                  the transfer completed (a read may move fewer than length bytes)
 *          WDU_E_INVALID_ARGUMENT  another pipe, a direction that is not the pipe's, options not 0,
 *                                  a null buffer with length > 0; nothing is sent
 *          WDU_E_NO_DEVICE         the handle is unknown or stale, or its device has gone
 *          WDU_E_TIMEOUT           nothing completed within timeout_ms
 *          WDU_E_IO                the transfer failed on the bus
 *          WDU_E_RESOURCES         out of memory */
WDAPI_EXPORT uint32_t WDU_Transfer(WduDevice device, uint32_t pipe, uint32_t direction, uint32_t options,
                                   void* buffer, uint32_t length, uint32_t* transferred,
                                   const uint8_t* setup_packet, uint32_t timeout_ms);

/* Clears a halt on a pipe of the unit (as WDU_Transfer) and resets its data toggle. Blocks for one
 * control request at most.
 * @returns WDU_OK                  the pipe is reset
 *          WDU_E_INVALID_ARGUMENT  not a pipe of the unit
 *          WDU_E_NO_DEVICE         the handle is unknown or stale, or its device has gone
 *          WDU_E_TIMEOUT, WDU_E_IO the request failed on the bus
 *          WDU_E_RESOURCES         out of memory */
WDAPI_EXPORT uint32_t WDU_ResetPipe(WduDevice device, uint32_t pipe);

/* A plain, non-recursive mutex.
 *
 * Ownership: the caller of OsMutexCreate owns the lock from then until it passes it to
 * OsMutexClose, which frees it. The handle is the lock's address, so there is no stale-handle
 * check: after OsMutexClose the handle must not be passed again, and OsMutexClose must not be called
 * while a thread holds the lock or may still take it. OsMutexUnlock is called by the thread that
 * holds the lock; locking it twice from one thread deadlocks.
 *
 * OsMutexCreate: @returns WDU_OK with a nonzero handle in *lock; WDU_E_INVALID_ARGUMENT for a null
 * lock; WDU_E_RESOURCES (out of memory) with *lock 0. Lock, Unlock and Close ignore a 0 handle. */
WDAPI_EXPORT uint32_t OsMutexCreate(OsMutex* lock);
WDAPI_EXPORT void OsMutexLock(OsMutex lock);
WDAPI_EXPORT void OsMutexUnlock(OsMutex lock);
WDAPI_EXPORT void OsMutexClose(OsMutex lock);

#ifdef __cplusplus
}
#endif

#endif /* WDAPI1021_H */
