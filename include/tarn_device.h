/*
 * tarn_device: host library for a development device attached over USB.
 *
 * Nine plain C functions list the attached devices, open a serial link to one,
 * pack an application folder into a ZIP package, install, uninstall, launch and
 * kill applications, and deliver the device's console output to a callback.
 *
 * Results: every function returns a 32-bit value. NUBO_DEV_OK (0) is success,
 * except that nuboDevListDevices returns a count (0 to 8) and nuboDevConnect
 * returns the slot number (1 to 8). Library errors are 0x8001xxxx, and
 * NUBO_DEV_ERR_LINK_LOST is 0xFFFFFFFF. The four device requests otherwise
 * return the device's own result code unchanged (0 meaning success).
 *
 * Threads: call the functions from one thread at a time. Two calls at once
 * from two threads are not supported (a request may wait for ever, or the port
 * close under the other's write); the one exception is nuboDevDisconnect, which
 * another thread may call while a request waits, to end that request. The
 * library owns a receiver thread, started by the first call of any function,
 * which runs the ConsoleWriteCallback. Once any function has been called the
 * library stays in memory until the process ends (the DLL pins itself, the .so
 * is linked with -z nodelete), so FreeLibrary or dlclose after that is harmless.
 *
 * Answers: a request waits for its answer for as long as the link stays up,
 * unless TARN_ANSWER_TIMEOUT_MS (milliseconds, read at the first call) sets a
 * limit counted from the request's last byte; past it the request returns
 * NUBO_DEV_ERR_LINK_LOST and the link is closed.
 *
 * Ownership: every buffer and string passed in stays the caller's; no pointer
 * argument is checked, so each must be valid and every string zero-terminated.
 * The bytes passed to the callback belong to the library and are valid only
 * during the call.
 */
#ifndef TARN_DEVICE_H
#define TARN_DEVICE_H

/*
 * TARN_DEVICE_CDEF: define it when preprocessing this header for a binding generator that reads C
 * declarations (Python's cffi: `cc -E -P -DTARN_DEVICE_CDEF tarn_device.h`). The header then
 * includes no system header and leaves out its compile-time layout checks, neither of which such
 * a parser can read; it knows the fixed-width integer types itself. Every #define below is one
 * line, so the constants can be read from the header's own lines.
 */
#ifndef TARN_DEVICE_CDEF
#include <stddef.h>
#include <stdint.h>
#endif

/* The version of this header and the library it comes with. */
#define TARN_DEVICE_VERSION_MAJOR 0
#define TARN_DEVICE_VERSION_MINOR 1
#define TARN_DEVICE_VERSION_PATCH 0

#if defined(_WIN32)
#define TARN_DEVICE_CALL __cdecl
#define TARN_DEVICE_CALLBACK __stdcall
#else
#define TARN_DEVICE_CALL
#define TARN_DEVICE_CALLBACK
#endif

#if defined(TARN_DEVICE_BUILDING) && !defined(_WIN32) && defined(__GNUC__)
#define TARN_DEVICE_API __attribute__((visibility("default")))
#else
#define TARN_DEVICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, as 32-bit patterns. */
#define NUBO_DEV_OK 0x00000000u
#define NUBO_DEV_ERR_NOT_CONNECTED 0x80010001u /* no link is open */
/* the package file cannot be read, or is 2 GiB or larger */
#define NUBO_DEV_ERR_OPEN_PACKAGE 0x80010002u
#define NUBO_DEV_ERR_EMPTY_PACKAGE 0x80010004u /* the source folder held no file to pack */
/* no listed device has that id, or its port cannot be opened */
#define NUBO_DEV_ERR_NO_DEVICE 0x80010007u
#define NUBO_DEV_ERR_CREATE_PACKAGE 0x80010008u    /* the package file cannot be written */
#define NUBO_DEV_ERR_ALREADY_CONNECTED 0x80010009u /* a link is already open */
/* a request was made inside the console callback, which cannot serve it */
#define NUBO_DEV_ERR_IN_CALLBACK 0x8001000Au
/* the application name and arguments do not fit one message */
#define NUBO_DEV_ERR_TOO_LARGE 0x8001000Bu
/* the link dropped, or was closed or reopened, while a request was under way */
#define NUBO_DEV_ERR_LINK_LOST 0xFFFFFFFFu

/* DeviceInfo.kind */
#define DEVICE_KIND_VELTO 0     /* "Dorvik(R)Velto" */
#define DEVICE_KIND_USB_DEBUG 1 /* "Qivra USB Debug" */

/* DeviceInfo.status; a plain literal, which declaration readers such as cffi take */
/* NOLINTNEXTLINE(bugprone-macro-parentheses) */
#define DEVICE_STATUS_EMPTY -1
#define DEVICE_STATUS_PRESENT 1

#define NUBO_DEV_MAX_DEVICES 8

/* Opaque 16-byte identifier of a listed device; pass it to nuboDevConnect. */
typedef struct DeviceId {
    uint8_t bytes[16];
} DeviceId;

/* One listed device: 152 bytes, no gaps, the same in 32- and 64-bit builds. */
typedef struct DeviceInfo {
    DeviceId deviceId; /* offset 0 */
    int32_t status;    /* offset 16: DEVICE_STATUS_PRESENT */
    int32_t kind;      /* offset 20: DEVICE_KIND_* */
    char name[128];    /* offset 24: the device's serial number, zero-terminated */
} DeviceInfo;

#ifndef TARN_DEVICE_CDEF
/* Compile-time layout checks that work in C89, C99 and C++. */
typedef char tarn_device_id_size_is_16[(sizeof(DeviceId) == 16) ? 1 : -1];
typedef char tarn_device_info_size_is_152[(sizeof(DeviceInfo) == 152) ? 1 : -1];
typedef char tarn_device_info_status_at_16[(offsetof(DeviceInfo, status) == 16) ? 1 : -1];
typedef char tarn_device_info_kind_at_20[(offsetof(DeviceInfo, kind) == 20) ? 1 : -1];
typedef char tarn_device_info_name_at_24[(offsetof(DeviceInfo, name) == 24) ? 1 : -1];
#endif

/*
 * Receives one console-output message on the library's receiver thread. The
 * bytes are those the device sent, followed by one zero byte that the library
 * adds, so the text can be read as a C string. stdcall in the 32-bit build.
 * While it runs nothing is read from the link, and the link must hear from the
 * device every 5000 ms: a callback that runs for longer than 5 s lets that
 * silence rule drop the link (a waiting request returns NUBO_DEV_ERR_LINK_LOST).
 * It may call nuboDevConnect, nuboDevDisconnect and nuboDevSetConsoleWrite; a
 * request made there returns NUBO_DEV_ERR_IN_CALLBACK, and a request of the
 * host's thread whose link it closes (or closes and opens again) ends at once
 * with NUBO_DEV_ERR_LINK_LOST.
 */
typedef void(TARN_DEVICE_CALLBACK *ConsoleWriteCallback)(const char *text);

/*
 * Lists up to 8 attached devices into devices[0..n-1] and returns n.
 * @param[out] devices room for NUBO_DEV_MAX_DEVICES records
 * @return the number of records written, 0 to 8; never an error code
 */
TARN_DEVICE_API int32_t TARN_DEVICE_CALL nuboDevListDevices(DeviceInfo *devices);

/*
 * Opens the serial link to a listed device.
 * @param[in] id a DeviceId from the latest listing
 * @return the slot number 1 to 8, NUBO_DEV_ERR_ALREADY_CONNECTED or NUBO_DEV_ERR_NO_DEVICE
 */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevConnect(const DeviceId *id);

/* Closes the link. @return NUBO_DEV_OK or NUBO_DEV_ERR_NOT_CONNECTED */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevDisconnect(void);

/*
 * Packs the folder sourceDir into a ZIP package at packagePath, its entries under "Application/".
 * @return NUBO_DEV_OK, NUBO_DEV_ERR_EMPTY_PACKAGE or NUBO_DEV_ERR_CREATE_PACKAGE
 */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevCreatePackage(const char *packagePath,
                                                               const char *sourceDir);

/*
 * Sends a package to the device and installs it as appName. The link's silence
 * rule holds during the upload: a device that sends nothing for more than 5 s
 * while it reads the package is dropped (NUBO_DEV_ERR_LINK_LOST).
 * @param reserved ignored
 * @return the device's result, NUBO_DEV_ERR_NOT_CONNECTED, NUBO_DEV_ERR_IN_CALLBACK,
 *         NUBO_DEV_ERR_TOO_LARGE, NUBO_DEV_ERR_OPEN_PACKAGE or NUBO_DEV_ERR_LINK_LOST
 */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevInstall(uint32_t reserved, const char *packagePath,
                                                         const char *appName);

/* Uninstalls appName. @return the device's result, NUBO_DEV_ERR_NOT_CONNECTED,
 * NUBO_DEV_ERR_IN_CALLBACK, NUBO_DEV_ERR_TOO_LARGE or NUBO_DEV_ERR_LINK_LOST */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevUninstall(uint32_t reserved, const char *appName);

/*
 * Launches appName with three option bytes and an argument string. A result of 0 with keepLink 0
 * also closes the link.
 * @return the device's result, NUBO_DEV_ERR_NOT_CONNECTED, NUBO_DEV_ERR_IN_CALLBACK,
 *         NUBO_DEV_ERR_TOO_LARGE or NUBO_DEV_ERR_LINK_LOST
 */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevLaunch(uint32_t reserved, const char *appName,
                                                        uint8_t launchOption1,
                                                        uint8_t launchOption2, uint8_t keepLink,
                                                        const char *arguments);

/* Stops the running application. @return the device's result, NUBO_DEV_ERR_NOT_CONNECTED,
 * NUBO_DEV_ERR_IN_CALLBACK or NUBO_DEV_ERR_LINK_LOST */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevKill(uint32_t reserved);

/*
 * Registers (or, with NULL, removes) the console callback. Called outside the
 * callback, it returns only once a callback call that was running has returned,
 * so the host may then free whatever the old callback uses; called inside the
 * callback, it returns at once.
 * @return NUBO_DEV_OK, or NUBO_DEV_ERR_NOT_CONNECTED when the library cannot
 *         start (the callback is then not stored; a later call tries again)
 */
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevSetConsoleWrite(ConsoleWriteCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* TARN_DEVICE_H */
