/* Test stand-in for Process Monitor's debug-logger device, loaded as a kernel driver by Wine.
 * It answers on \Device\ProcmonDebugLogger and appends one ASCII line per request to a record file,
 * which the host side reads. Configuration comes from the driver's own service key:
 *   RecordPath   REG_SZ     NT path of the record file (default \??\C:\monitor_standin.txt)
 *   FailRequests REG_DWORD  nonzero: every device control fails with STATUS_UNSUCCESSFUL
 *   HoldRequests REG_DWORD  milliseconds each device control stays inside the driver, refused ones
 *                           too (for tests)
 *   UnloadPauseMs REG_DWORD milliseconds unload waits between its wait and its line (for tests)
 * and it keeps there:
 *   Loads        REG_DWORD  how often it was loaded: every line carries load=N, since seq= and
 *                           handle= begin again at each load
 *   LostRecords  REG_DWORD  lines of this load that could not be written, and the last status;
 *   LostStatus   REG_DWORD  the next line that is written says how many since the line before it
 *                           (lost=N lost_status=0x...)
 * Of one request's input it keeps the first MAX_DATA_BYTES, and marks a record so cut truncated=1.
 * A load begins with a line "load", an unload that goes ahead writes a line "unload", and a held
 * request a line "hold" as it comes in.
 *
 * Wine dispatches all of a driver host's requests on one thread, in order. DriverEntry and the unload
 * routine run on another thread: unload first refuses new requests, then waits for the one in flight,
 * however long it takes, since once it returns the driver's code is gone from under any request
 * still inside it. */
#include <ntddk.h>

/* Our own copies of what the real device answers to; never shared with the programs. */
#define DEVICE_NAME L"\\Device\\ProcmonDebugLogger"
#define LINK_NAME L"\\DosDevices\\ProcmonDebugLogger"
#define DEBUG_TEXT_CODE 0x95358204u

#define DEFAULT_RECORD_PATH L"\\??\\C:\\monitor_standin.txt"
/* The programs' texts are short; a client sending large requests must not fill the disk. */
#define MAX_DATA_BYTES 4096u
#define POOL_TAG 0x6e6f6d53u /* "Smon" */
#define SHORT_LINE 256u

/* The unload routine's thread writes lines too. */
static volatile LONG g_seq;
static ULONG g_lastHandle;
static ULONG g_load;
static BOOLEAN g_failRequests;
static ULONG g_holdMs;
static ULONG g_unloadPauseMs;
static WCHAR g_recordPathBuf[512];
static UNICODE_STRING g_recordPath;
static WCHAR g_keyPathBuf[512];
static UNICODE_STRING g_keyPath;

/* Lines that could not be written since the last one that was, and why the last of them was not;
 * g_lineCut: a write stopped inside a line, so the next one starts with a line end. */
static volatile LONG g_lost;
static volatile LONG g_lostThisLoad;
static NTSTATUS g_lostStatus;
static BOOLEAN g_lineCut;

/* Requests inside the driver, and whether unload has begun. Shared between the dispatch thread and
 * the unload routine's, which polls: the last thing a request does in our code is leave the count.
 * A request counts itself before it looks at g_unloading, so a refused one is in g_inFlight for a
 * moment too; g_admitted counts only those that were let in, which the unload line reports. */
static volatile LONG g_inFlight;
static volatile LONG g_admitted;
static volatile LONG g_unloading;

/* One record line being put together; text past the capacity is dropped rather than overrun. */
typedef struct {
    char *text;
    SIZE_T len;
    SIZE_T cap;
} LINE;

static void put_char(LINE *line, char c)
{
    if (line->len < line->cap)
        line->text[line->len++] = c;
}

static void put_str(LINE *line, const char *s)
{
    while (*s)
        put_char(line, *s++);
}

static void put_dec(LINE *line, ULONG64 value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        put_char(line, digits[--n]);
}

static const char g_hexDigits[] = "0123456789abcdef";

static void put_hex(LINE *line, ULONG64 value)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = g_hexDigits[value & 0xf];
        value >>= 4;
    } while (value);
    put_str(line, "0x");
    while (n)
        put_char(line, digits[--n]);
}

static void put_bytes(LINE *line, const UCHAR *bytes, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; i++) {
        put_char(line, g_hexDigits[bytes[i] >> 4]);
        put_char(line, g_hexDigits[bytes[i] & 0xf]);
    }
}

static void put_field_dec(LINE *line, const char *key, ULONG64 value)
{
    put_char(line, ' ');
    put_str(line, key);
    put_char(line, '=');
    put_dec(line, value);
}

static void put_field_hex(LINE *line, const char *key, ULONG64 value)
{
    put_char(line, ' ');
    put_str(line, key);
    put_char(line, '=');
    put_hex(line, value);
}

/* Every line starts with the kind, the sequence number, the load, the open's id and the calling
 * process and thread (Wine runs a dispatch routine as the client's thread; a close at the client's
 * exit comes from the driver host's own). */
static void begin_line(LINE *line, const char *kind, PFILE_OBJECT file)
{
    put_str(line, kind);
    put_field_dec(line, "seq", (ULONG)InterlockedIncrement(&g_seq));
    put_field_dec(line, "load", g_load);
    put_field_dec(line, "handle", file ? (ULONG_PTR)file->FsContext : 0);
    put_field_dec(line, "pid", (ULONG_PTR)PsGetCurrentProcessId());
    put_field_dec(line, "tid", (ULONG_PTR)PsGetCurrentThreadId());
}

static void set_dword(HANDLE key, PCWSTR name, ULONG value)
{
    UNICODE_STRING valueName;

    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

/* Counts a line that could not be written, and keeps the count where the host can read it even
 * when no line ever gets through. */
static void note_lost(NTSTATUS status)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    ULONG lost = (ULONG)InterlockedIncrement(&g_lostThisLoad);

    InterlockedIncrement(&g_lost);
    g_lostStatus = status;
    InitializeObjectAttributes(&attributes, &g_keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_SET_VALUE, &attributes)))
        return;
    set_dword(key, L"LostRecords", lost);
    set_dword(key, L"LostStatus", (ULONG)status);
    ZwClose(key);
}

/* Opens, appends and closes the file each time, so the host can read or delete it between runs. */
static void finish_line(LINE *line)
{
    /* Zeroed first only for the analyser, which does not follow the macro's store below. */
    LARGE_INTEGER now = { 0 };
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;
    HANDLE file;

    NTSTATUS status;
    ULONG lost = (ULONG)InterlockedCompareExchange(&g_lost, 0, 0);

    if (lost) {
        put_field_dec(line, "lost", lost);
        put_field_hex(line, "lost_status", (ULONG)g_lostStatus);
    }
    /* On x64 this reads the kernel's shared data page; Wine emulates that read for drivers. */
    KeQuerySystemTime(&now);
    put_field_dec(line, "time", (ULONG64)now.QuadPart);
    /* Keep the line ending even when the text was cut. */
    if (line->len == line->cap)
        line->len--;
    put_char(line, '\n');

    InitializeObjectAttributes(&attributes, &g_recordPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    status = ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) {
        note_lost(status);
        return;
    }
    if (g_lineCut) {
        char end = '\n';
        status = ZwWriteFile(file, NULL, NULL, NULL, &io, &end, 1, NULL, NULL);
        g_lineCut = !NT_SUCCESS(status) || io.Information != 1;
    }
    if (!g_lineCut) {
        io.Information = 0;
        status = ZwWriteFile(file, NULL, NULL, NULL, &io, line->text, (ULONG)line->len, NULL, NULL);
        /* A short write leaves part of a line: the next line ends it first, so as not to glue to it. */
        g_lineCut = io.Information != 0 && io.Information < line->len;
        if (NT_SUCCESS(status) && io.Information < line->len)
            status = STATUS_DISK_FULL;
    }
    ZwClose(file);
    if (!NT_SUCCESS(status) || g_lineCut)
        note_lost(NT_SUCCESS(status) ? STATUS_DISK_FULL : status);
    else if (lost)
        InterlockedExchangeAdd(&g_lost, -(LONG)lost);
}

static void pause_ms(LONG ms)
{
    LARGE_INTEGER pause;

    pause.QuadPart = -10000LL * ms; /* relative, in 100 ns units */
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

static NTSTATUS complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS on_create(PIRP irp, PIO_STACK_LOCATION stack)
{
    char text[SHORT_LINE];
    LINE line = { text, 0, sizeof text };

    /* Opens always succeed: Wine answers the caller before the driver sees the request. The security
     * context is NULL under Wine, so the desired access is not looked at. */
    stack->FileObject->FsContext = (PVOID)(ULONG_PTR)++g_lastHandle;
    begin_line(&line, "open", stack->FileObject);
    put_field_hex(&line, "share", stack->Parameters.Create.ShareAccess);
    put_field_hex(&line, "options", stack->Parameters.Create.Options);
    finish_line(&line);
    return complete(irp, STATUS_SUCCESS);
}

static NTSTATUS on_device_control(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG dataLen = inLen < MAX_DATA_BYTES ? inLen : MAX_DATA_BYTES;
    /* METHOD_NEITHER passes the caller's buffer as is; the other methods copy it into the system buffer. */
    const UCHAR *input = (code & 3) == METHOD_NEITHER ? stack->Parameters.DeviceIoControl.Type3InputBuffer
                                                      : irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status;
    char shortText[SHORT_LINE];
    LINE line = { shortText, 0, sizeof shortText };
    char *bigText = NULL;

    if (g_holdMs) {
        /* Said first, so that the host knows the request is inside. */
        char holdText[SHORT_LINE];
        LINE holdLine = { holdText, 0, sizeof holdText };
        begin_line(&holdLine, "hold", stack->FileObject);
        put_field_dec(&holdLine, "ms", g_holdMs);
        finish_line(&holdLine);
        pause_ms((LONG)g_holdMs);
    }
    if (g_failRequests)
        status = STATUS_UNSUCCESSFUL;
    else if (code == DEBUG_TEXT_CODE)
        status = STATUS_SUCCESS;
    else
        status = STATUS_INVALID_DEVICE_REQUEST;

    if (!input)
        dataLen = 0;
    if (dataLen) {
        bigText = ExAllocatePoolWithTag(PagedPool, SHORT_LINE + 2 * (SIZE_T)dataLen, POOL_TAG);
        if (bigText) {
            line.text = bigText;
            line.cap = SHORT_LINE + 2 * (SIZE_T)dataLen;
        } else {
            dataLen = 0;
        }
    }

    begin_line(&line, "ioctl", stack->FileObject);
    put_field_hex(&line, "code", code);
    put_field_dec(&line, "inlen", inLen);
    /* Under Wine this is the driver host's own output buffer, not the caller's pointer. */
    put_field_hex(&line, "outptr", (ULONG_PTR)irp->UserBuffer);
    put_field_dec(&line, "outlen", stack->Parameters.DeviceIoControl.OutputBufferLength);
    put_field_hex(&line, "status", (ULONG)status);
    put_str(&line, " data=");
    put_bytes(&line, input, dataLen);
    if (dataLen < inLen)
        put_str(&line, " truncated=1");
    finish_line(&line);

    if (bigText)
        ExFreePoolWithTag(bigText, POOL_TAG);
    return complete(irp, status);
}

static NTSTATUS on_close(PIRP irp, PIO_STACK_LOCATION stack)
{
    char text[SHORT_LINE];
    LINE line = { text, 0, sizeof text };

    begin_line(&line, "close", stack->FileObject);
    finish_line(&line);
    return complete(irp, STATUS_SUCCESS);
}

/* Cleanup comes when the last handle to a file object goes; nothing to let go before the close. */
static NTSTATUS on_cleanup(PIRP irp)
{
    return complete(irp, STATUS_SUCCESS);
}

static NTSTATUS on_other(PIRP irp, PIO_STACK_LOCATION stack)
{
    char text[SHORT_LINE];
    LINE line = { text, 0, sizeof text };

    begin_line(&line, "other", stack->FileObject);
    put_field_dec(&line, "major", stack->MajorFunction);
    finish_line(&line);
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

static NTSTATUS serve(PIRP irp, PIO_STACK_LOCATION stack)
{
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return on_create(irp, stack);
    case IRP_MJ_DEVICE_CONTROL:
        return on_device_control(irp, stack);
    case IRP_MJ_CLOSE:
        return on_close(irp, stack);
    case IRP_MJ_CLEANUP:
        return on_cleanup(irp);
    default:
        return on_other(irp, stack);
    }
}

/* Once unload has begun. A handle's cleanup and close only let go, and cannot fail. A held device
 * control stays inside when refused too, so that a test can find a refused request in the driver. */
static NTSTATUS refuse(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->MajorFunction == IRP_MJ_CLEANUP || stack->MajorFunction == IRP_MJ_CLOSE)
        return complete(irp, STATUS_SUCCESS);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && g_holdMs)
        pause_ms((LONG)g_holdMs);
    return complete(irp, STATUS_DELETE_PENDING);
}

static NTSTATUS NTAPI dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status;

    UNREFERENCED_PARAMETER(device);
    InterlockedIncrement(&g_inFlight);
    if (InterlockedCompareExchange(&g_unloading, 0, 0)) {
        status = refuse(irp, IoGetCurrentIrpStackLocation(irp));
    } else {
        InterlockedIncrement(&g_admitted);
        status = serve(irp, IoGetCurrentIrpStackLocation(irp));
        InterlockedDecrement(&g_admitted);
    }
    InterlockedDecrement(&g_inFlight);
    return status;
}

/* Buffer for one small registry value; the union keeps it aligned for the header. */
typedef union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    /* cppcheck-suppress unusedStructMember ; never read: it only gives the union its size */
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof g_recordPathBuf];
} VALUE_BUFFER;

static BOOLEAN query_value(HANDLE key, PCWSTR name, VALUE_BUFFER *value)
{
    UNICODE_STRING valueName;
    ULONG size;

    RtlInitUnicodeString(&valueName, name);
    return NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, value, sizeof *value, &size));
}

static void read_config(PUNICODE_STRING registryPath)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    VALUE_BUFFER value;
    USHORT keyBytes = registryPath->Length < sizeof g_keyPathBuf ? registryPath->Length : (USHORT)sizeof g_keyPathBuf;

    RtlInitUnicodeString(&g_recordPath, DEFAULT_RECORD_PATH);
    g_failRequests = FALSE;
    g_holdMs = 0;
    g_unloadPauseMs = 0;
    g_load = 1;
    /* The registry path is the caller's only during DriverEntry; lost lines are counted there later. */
    RtlCopyMemory(g_keyPathBuf, registryPath->Buffer, keyBytes);
    g_keyPath.Buffer = g_keyPathBuf;
    g_keyPath.Length = keyBytes;
    g_keyPath.MaximumLength = (USHORT)sizeof g_keyPathBuf;

    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ | KEY_SET_VALUE, &attributes)))
        return;

    if (query_value(key, L"RecordPath", &value) && (value.info.Type == REG_SZ || value.info.Type == REG_EXPAND_SZ)) {
        ULONG count = value.info.DataLength / sizeof(WCHAR);
        if (count > RTL_NUMBER_OF(g_recordPathBuf))
            count = RTL_NUMBER_OF(g_recordPathBuf);
        RtlCopyMemory(g_recordPathBuf, value.info.Data, count * sizeof(WCHAR));
        while (count && g_recordPathBuf[count - 1] == L'\0')
            count--;
        if (count) {
            g_recordPath.Buffer = g_recordPathBuf;
            g_recordPath.Length = (USHORT)(count * sizeof(WCHAR));
            g_recordPath.MaximumLength = (USHORT)sizeof g_recordPathBuf;
        }
    }
    if (query_value(key, L"FailRequests", &value) && value.info.Type == REG_DWORD &&
        value.info.DataLength == sizeof(ULONG))
        g_failRequests = *(const ULONG *)value.info.Data != 0;
    if (query_value(key, L"HoldRequests", &value) && value.info.Type == REG_DWORD &&
        value.info.DataLength == sizeof(ULONG))
        g_holdMs = *(const ULONG *)value.info.Data;
    if (query_value(key, L"UnloadPauseMs", &value) && value.info.Type == REG_DWORD &&
        value.info.DataLength == sizeof(ULONG))
        g_unloadPauseMs = *(const ULONG *)value.info.Data;
    if (query_value(key, L"Loads", &value) && value.info.Type == REG_DWORD && value.info.DataLength == sizeof(ULONG))
        g_load = *(const ULONG *)value.info.Data + 1;
    set_dword(key, L"Loads", g_load);
    set_dword(key, L"LostRecords", 0);
    set_dword(key, L"LostStatus", 0);

    ZwClose(key);
}

/* Waits until no request has been inside the driver for quietMs on end, however long that takes: an
 * unload that went ahead with a request inside would pull the code from under it. */
static void wait_until_idle(LONG quietMs)
{
    LONG quiet = 0;

    while (quiet < quietMs) {
        pause_ms(1);
        quiet = InterlockedCompareExchange(&g_inFlight, 0, 0) ? 0 : quiet + 1;
    }
}

static void NTAPI driver_unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    char text[SHORT_LINE];
    LINE line = { text, 0, sizeof text };

    InterlockedExchange(&g_unloading, 1);
    RtlInitUnicodeString(&link, LINK_NAME);
    IoDeleteSymbolicLink(&link);
    wait_until_idle(1);
    if (g_unloadPauseMs)
        pause_ms((LONG)g_unloadPauseMs);
    /* Zero unless the wait is wrong: a request that came in since was refused. */
    begin_line(&line, "unload", NULL);
    put_field_dec(&line, "inflight", (ULONG)InterlockedCompareExchange(&g_admitted, 0, 0));
    finish_line(&line);
    if (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
    /* A request the dispatch thread took before the device went may enter still, and is refused: the
     * count must stay at zero for a while before the code may go. */
    wait_until_idle(50);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNICODE_STRING deviceName;
    UNICODE_STRING link;
    PDEVICE_OBJECT device;
    NTSTATUS status;
    ULONG i;

    char text[SHORT_LINE];
    LINE line = { text, 0, sizeof text };

    read_config(registryPath);
    g_inFlight = 0;
    g_admitted = 0;
    g_unloading = 0;
    g_lost = 0;
    g_lostThisLoad = 0;
    g_lineCut = FALSE;

    /* The table first: a request may come as soon as the link exists. */
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = dispatch;
    driver->DriverUnload = driver_unload;

    begin_line(&line, "load", NULL);
    finish_line(&line);

    RtlInitUnicodeString(&deviceName, DEVICE_NAME);
    status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    RtlInitUnicodeString(&link, LINK_NAME);
    status = IoCreateSymbolicLink(&link, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
