// tarn_device for .NET hosts (Mono, .NET Framework, .NET): the nine exports of the library through
// P/Invoke, and TarnDevice, which lists, connects, packs, makes the four requests and raises the
// device's console output as an event. Add this file to a project (it needs no unsafe code) and
// ship the library beside the program: tarn_device64.dll or tarn_device32.dll by the process's
// width, libtarn_device.so on Linux.
//
//     foreach (DeviceInfo device in TarnDevice.ListDevices()) Console.WriteLine(device);
//     TarnDevice.ConsoleOutput += (sender, e) => Console.Write(e.Text);
//     using (TarnDevice link = TarnDevice.Connect(TarnDevice.ListDevices()[0])) {
//         TarnDevice.CreatePackage("hello.zip", "examples/hello-app");
//         link.Install("hello.zip", "hello");
//         link.Launch("hello", keepLink: true);
//         Thread.Sleep(3000);
//         link.Kill();
//     }
//
// The library's state (the device table, the one link, the console callback) is the process's,
// so everything but the requests of a link is static. Call from one thread at a time, except
// that Disconnect (or Dispose) may come from another thread while a request waits: the request
// then throws LinkLost. Strings go to the library in the ANSI code page on Windows (a character
// that code page lacks throws ArgumentException rather than naming another file), in UTF-8
// elsewhere.
using System;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tarn
{
    /// <summary>The library's own 32-bit results; any other value a request returns is the
    /// device's.</summary>
    public enum TarnResult : uint
    {
        Ok = 0x00000000,
        NotConnected = 0x80010001,
        OpenPackage = 0x80010002,
        EmptyPackage = 0x80010004,
        NoDevice = 0x80010007,
        CreatePackage = 0x80010008,
        AlreadyConnected = 0x80010009,
        InCallback = 0x8001000A,
        TooLarge = 0x8001000B,
        LinkLost = 0xFFFFFFFF,
    }

    /// <summary>A call that did not succeed: Code is its 32-bit result, Result the library's
    /// code, or null when the device answered with a nonzero result of its own.</summary>
    public class TarnDeviceException : Exception
    {
        public TarnDeviceException(string operation, uint code)
            : base(operation + ": " + Describe(code))
        {
            Operation = operation;
            Code = code;
        }

        public string Operation { get; private set; }
        public uint Code { get; private set; }

        public TarnResult? Result
        {
            get { return IsLibraryCode(Code) ? (TarnResult?)Code : null; }
        }

        /// <summary>The header's name of a library code (NUBO_DEV_ERR_NO_DEVICE).</summary>
        public static string CName(TarnResult result)
        {
            if (result == TarnResult.Ok)
                return "NUBO_DEV_OK";
            StringBuilder name = new StringBuilder("NUBO_DEV_ERR");
            foreach (char c in result.ToString())
                name.Append(char.IsUpper(c) ? "_" + c : char.ToUpperInvariant(c).ToString());
            return name.ToString();
        }

        /// <summary>What a library code means, as the README's table says it.</summary>
        public static string Meaning(TarnResult result)
        {
            switch (result)
            {
            case TarnResult.Ok: return "success";
            case TarnResult.NotConnected: return "no link is open";
            case TarnResult.OpenPackage:
                return "the package file cannot be read, or is 2 GiB or larger";
            case TarnResult.EmptyPackage: return "the source folder held no file to pack";
            case TarnResult.NoDevice:
                return "no listed device has that id, or its port cannot be opened";
            case TarnResult.CreatePackage: return "the package file cannot be written";
            case TarnResult.AlreadyConnected: return "a link is already open";
            case TarnResult.InCallback:
                return "a request was made inside the console callback, whose thread alone " +
                       "reads the answer";
            case TarnResult.TooLarge:
                return "the application name and arguments do not fit one message (4 GiB)";
            default:
                return "the link dropped while a request waited (the device sent nothing for " +
                       "more than 5 s, or was unplugged)";
            }
        }

        internal static bool IsLibraryCode(uint code)
        {
            return Enum.IsDefined(typeof(TarnResult), code);
        }

        static string Describe(uint code)
        {
            if (!IsLibraryCode(code))
                return string.Format("device result 0x{0:X8}", code);
            TarnResult result = (TarnResult)code;
            return string.Format("{0} (0x{1:X8}): {2}", CName(result), code, Meaning(result));
        }
    }

    /// <summary>The opaque 16-byte identifier of a listed device.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct DeviceId
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[] Bytes;
    }

    /// <summary>One listed device: 152 bytes with no padding, in both widths.</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct DeviceInfo
    {
        public const int Size = 152;
        public const int StatusPresent = 1;
        public const int KindVelto = 0;    // "Dorvik(R)Velto"
        public const int KindUsbDebug = 1; // "Qivra USB Debug"

        public DeviceId Id;
        public int Status;
        public int Kind;
        /// <summary>The device's serial number.</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)]
        public string Name;

        /// <summary>The description the library accepted the device by.</summary>
        public string Description
        {
            get
            {
                switch (Kind)
                {
                case KindVelto: return "Dorvik(R)Velto";
                case KindUsbDebug: return "Qivra USB Debug";
                default: return Kind.ToString();
                }
            }
        }

        public override string ToString()
        {
            return string.Format("{0} ({1})", Name, Description);
        }
    }

    /// <summary>One console message: the bytes the device sent (without the zero byte the
    /// library adds), and as text decoded from UTF-8.</summary>
    public class ConsoleOutputEventArgs : EventArgs
    {
        public ConsoleOutputEventArgs(byte[] bytes)
        {
            Bytes = bytes;
        }

        public byte[] Bytes { get; private set; }

        public string Text
        {
            get { return Encoding.UTF8.GetString(Bytes); }
        }
    }

    /// <summary>The exports as delegate types, bound to the loaded library's addresses. The
    /// exports are cdecl in every build; the console callback is stdcall in the 32-bit DLL and
    /// cdecl elsewhere, so it has a type of each.</summary>
    static class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int ListDevices(IntPtr devices);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint Connect(ref DeviceId id);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint Disconnect();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                                  BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal delegate uint CreatePackage(string packagePath, string sourceDir);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                                  BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal delegate uint Install(uint reserved, string packagePath, string appName);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                                  BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal delegate uint Uninstall(uint reserved, string appName);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                                  BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal delegate uint Launch(uint reserved, string appName, byte launchOption1,
                                      byte launchOption2, byte keepLink, string arguments);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint Kill(uint reserved);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint SetConsoleWrite(IntPtr callback);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void ConsoleWriteStdCall(IntPtr text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ConsoleWriteCdecl(IntPtr text);

        internal static readonly bool IsWindows =
            Environment.OSVersion.Platform == PlatformID.Win32NT;

        [DllImport("kernel32", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode,
                   SetLastError = true)]
        static extern IntPtr LoadLibrary(string path);

        [DllImport("kernel32", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi,
                   BestFitMapping = false)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr DlOpen(string path, int flags);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        static extern IntPtr DlSym(IntPtr handle, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        static extern IntPtr DlError();

        const int RtldNow = 2;

        /// <summary>Loads the library at path (a bare name: by the system's search); the
        /// handle, or IntPtr.Zero with why in error.</summary>
        internal static IntPtr Open(string path, out string error)
        {
            IntPtr handle;
            if (IsWindows)
            {
                handle = LoadLibrary(path);
                error = handle == IntPtr.Zero
                            ? "Windows error " + Marshal.GetLastWin32Error()
                            : null;
            }
            else
            {
                handle = DlOpen(path, RtldNow);
                error = handle == IntPtr.Zero ? Marshal.PtrToStringAnsi(DlError()) : null;
            }
            return handle;
        }

        internal static T Export<T>(IntPtr library, string name) where T : class
        {
            IntPtr address = IsWindows ? GetProcAddress(library, name) : DlSym(library, name);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException("the tarn_device library has no export " +
                                                      name);
            return Marshal.GetDelegateForFunctionPointer(address, typeof(T)) as T;
        }
    }

    /// <summary>The nine functions of one loaded library.</summary>
    sealed class Api
    {
        internal readonly Native.ListDevices ListDevices;
        internal readonly Native.Connect Connect;
        internal readonly Native.Disconnect Disconnect;
        internal readonly Native.CreatePackage CreatePackage;
        internal readonly Native.Install Install;
        internal readonly Native.Uninstall Uninstall;
        internal readonly Native.Launch Launch;
        internal readonly Native.Kill Kill;
        internal readonly Native.SetConsoleWrite SetConsoleWrite;

        internal Api(IntPtr library)
        {
            ListDevices = Native.Export<Native.ListDevices>(library, "nuboDevListDevices");
            Connect = Native.Export<Native.Connect>(library, "nuboDevConnect");
            Disconnect = Native.Export<Native.Disconnect>(library, "nuboDevDisconnect");
            CreatePackage = Native.Export<Native.CreatePackage>(library, "nuboDevCreatePackage");
            Install = Native.Export<Native.Install>(library, "nuboDevInstall");
            Uninstall = Native.Export<Native.Uninstall>(library, "nuboDevUninstall");
            Launch = Native.Export<Native.Launch>(library, "nuboDevLaunch");
            Kill = Native.Export<Native.Kill>(library, "nuboDevKill");
            SetConsoleWrite = Native.Export<Native.SetConsoleWrite>(library,
                                                                    "nuboDevSetConsoleWrite");
        }
    }

    /// <summary>An open link to one device (Dispose closes it), and the library's functions
    /// that need no link as static members.</summary>
    public sealed class TarnDevice : IDisposable
    {
        public const int MaxDevices = 8;

        static readonly object loadLock = new object();
        static Api api;
        static string libraryPath;

        // Counts the links opened: a TarnDevice whose link is gone acts on no later one.
        static int linkCount;
        readonly int link;

        static readonly object consoleLock = new object();
        static EventHandler<ConsoleOutputEventArgs> consoleHandlers;
        // The one callback the library is given, kept for the process: once registered the
        // library may call it at any time, and a collected delegate would crash it.
        static Delegate consoleThunk;
        static IntPtr consoleThunkPointer;

        TarnDevice(int slot)
        {
            Slot = slot;
            link = Interlocked.Increment(ref linkCount);
        }

        // The library, for a request of this link: NotConnected once a later link was opened.
        Api Linked(string operation)
        {
            if (link != Volatile.Read(ref linkCount))
                throw new TarnDeviceException(operation, (uint)TarnResult.NotConnected);
            return Library;
        }

        /// <summary>The link's slot, 1 to 8.</summary>
        public int Slot { get; private set; }

        /// <summary>The file the library was loaded from (null before it is loaded).</summary>
        public static string LibraryPath
        {
            get
            {
                lock (loadLock)
                    return libraryPath;
            }
        }

        /// <summary>Loads the library from path (or, with null, from the program's folder and
        /// then by the system's search). Optional: the first use loads it. Throws
        /// DllNotFoundException saying what was tried and how to point at the library.</summary>
        public static void Load(string path)
        {
            lock (loadLock)
            {
                if (api != null)
                {
                    if (path != null && path != libraryPath)
                        throw new InvalidOperationException("tarn_device is already loaded from " +
                                                            libraryPath);
                    return;
                }
                CheckLayout();
                string[] candidates = path != null ? new[] { path } : DefaultCandidates();
                StringBuilder tried = new StringBuilder();
                foreach (string candidate in candidates)
                {
                    string error;
                    IntPtr handle = Native.Open(candidate, out error);
                    if (handle != IntPtr.Zero)
                    {
                        api = new Api(handle);
                        libraryPath = candidate;
                        return;
                    }
                    tried.Append("\n  " + candidate + ": " + error);
                }
                throw new DllNotFoundException(
                    "tarn_device library not found or not loadable. Pass its path to " +
                    "TarnDevice.Load, ship it beside the program, or put its folder on " +
                    (Native.IsWindows ? "PATH" : "LD_LIBRARY_PATH") + ". Tried:" + tried);
            }
        }

        static string[] DefaultCandidates()
        {
            string name = Native.IsWindows
                              ? (IntPtr.Size == 8 ? "tarn_device64.dll" : "tarn_device32.dll")
                              : "libtarn_device.so.0";
            string beside = Path.Combine(AppDomain.CurrentDomain.BaseDirectory, name);
            return Native.IsWindows ? new[] { beside, name }
                                    : new[] { beside, name, "libtarn_device.so" };
        }

        static void CheckLayout()
        {
            int[,] layout = {
                { Marshal.SizeOf(typeof(DeviceId)), 16 },
                { Marshal.SizeOf(typeof(DeviceInfo)), DeviceInfo.Size },
                { (int)Marshal.OffsetOf(typeof(DeviceInfo), "Status"), 16 },
                { (int)Marshal.OffsetOf(typeof(DeviceInfo), "Kind"), 20 },
                { (int)Marshal.OffsetOf(typeof(DeviceInfo), "Name"), 24 },
            };
            for (int i = 0; i < layout.GetLength(0); ++i)
                if (layout[i, 0] != layout[i, 1])
                    throw new InvalidOperationException(
                        "DeviceInfo is not marshalled as the library's 152-byte record");
        }

        static Api Library
        {
            get
            {
                lock (loadLock)
                    if (api != null)
                        return api;
                Load(null);
                return api;
            }
        }

        static void Check(string operation, uint code)
        {
            if (code != (uint)TarnResult.Ok)
                throw new TarnDeviceException(operation, code);
        }

        // The library stops a string at its first zero character; one inside is refused
        // rather than cut short.
        static string Text(string value, string what)
        {
            if (value == null)
                throw new ArgumentNullException(what);
            if (value.IndexOf('\0') >= 0)
                throw new ArgumentException(what + " holds a zero character", what);
            return value;
        }

        /// <summary>The attached devices (at most 8), in the library's order.</summary>
        public static DeviceInfo[] ListDevices()
        {
            Api library = Library;
            IntPtr records = Marshal.AllocHGlobal(DeviceInfo.Size * MaxDevices);
            try
            {
                int count = Math.Max(0, Math.Min(MaxDevices, library.ListDevices(records)));
                DeviceInfo[] devices = new DeviceInfo[count];
                for (int i = 0; i < count; ++i)
                    devices[i] = (DeviceInfo)Marshal.PtrToStructure(
                        new IntPtr(records.ToInt64() + i * DeviceInfo.Size), typeof(DeviceInfo));
                return devices;
            }
            finally
            {
                Marshal.FreeHGlobal(records);
            }
        }

        /// <summary>Opens the link to a listed device. Throws TarnDeviceException (NoDevice,
        /// AlreadyConnected, InCallback) otherwise.</summary>
        public static TarnDevice Connect(DeviceInfo device)
        {
            return Connect(device.Id);
        }

        public static TarnDevice Connect(DeviceId id)
        {
            if (id.Bytes == null || id.Bytes.Length != 16)
                throw new ArgumentException("a DeviceId holds 16 bytes", "id");
            uint slot = Library.Connect(ref id);
            if (slot < 1 || slot > MaxDevices)
                throw new TarnDeviceException("connect", slot);
            return new TarnDevice((int)slot);
        }

        /// <summary>Packs sourceDir into a ZIP package at packagePath (entries under
        /// Application/). Needs no link; a failure leaves what was at packagePath as it
        /// was.</summary>
        public static void CreatePackage(string packagePath, string sourceDir)
        {
            Check("create package", Library.CreatePackage(Text(packagePath, "packagePath"),
                                                          Text(sourceDir, "sourceDir")));
        }

        /// <summary>Sends the package and installs it as appName; waits for the device's
        /// answer. Throws TarnDeviceException with the library's code or the device's nonzero
        /// result.</summary>
        public void Install(string packagePath, string appName)
        {
            Check("install", Linked("install").Install(0, Text(packagePath, "packagePath"),
                                                       Text(appName, "appName")));
        }

        public void Uninstall(string appName)
        {
            Check("uninstall", Linked("uninstall").Uninstall(0, Text(appName, "appName")));
        }

        /// <summary>Launches appName. Without keepLink a successful launch closes the link;
        /// keep it to receive console output.</summary>
        public void Launch(string appName, byte option1 = 0, byte option2 = 0,
                           bool keepLink = false, string arguments = "")
        {
            Native.Launch launch = Linked("launch").Launch;
            Check("launch", launch(0, Text(appName, "appName"), option1, option2,
                                   (byte)(keepLink ? 1 : 0), Text(arguments, "arguments")));
        }

        public void Kill()
        {
            Check("kill", Linked("kill").Kill(0));
        }

        /// <summary>Closes the link. Throws TarnDeviceException (NotConnected) when none is
        /// open. May come from another thread while a request waits, which ends it.</summary>
        public void Disconnect()
        {
            Check("disconnect", Linked("disconnect").Disconnect());
        }

        /// <summary>Closes the link if it is still open (a launch without keepLink, or a
        /// dropped link, already closed it); a link opened after it is left alone.</summary>
        public void Dispose()
        {
            if (link == Volatile.Read(ref linkCount))
                Library.Disconnect();
        }

        /// <summary>The device's console output, one event per message, raised on the
        /// library's receiver thread: return soon, since nothing is read while a handler runs
        /// and the link drops after 5 s of it. A handler's exception is written to standard
        /// error and dropped. Once a handler is removed (outside a handler) it is not running
        /// and is not called again.</summary>
        public static event EventHandler<ConsoleOutputEventArgs> ConsoleOutput
        {
            add
            {
                lock (consoleLock)
                {
                    if (consoleThunk == null)
                        Register();
                    consoleHandlers += value;
                }
            }
            remove
            {
                lock (consoleLock)
                    consoleHandlers -= value;
                // Registering the same callback again returns once a running call returned.
                Library.SetConsoleWrite(consoleThunkPointer);
            }
        }

        static void Register()
        {
            Delegate thunk = Native.IsWindows && IntPtr.Size == 4
                                 ? (Delegate) new Native.ConsoleWriteStdCall(OnConsole)
                                 : new Native.ConsoleWriteCdecl(OnConsole);
            IntPtr pointer = Marshal.GetFunctionPointerForDelegate(thunk);
            Check("set console write", Library.SetConsoleWrite(pointer));
            consoleThunk = thunk;
            consoleThunkPointer = pointer;
            // No call into a runtime that is shutting down: once this returns the callback is
            // not running and is not called again (Mono crashed on a call made during its exit).
            AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
                Library.SetConsoleWrite(IntPtr.Zero);
        }

        [ThreadStatic]
        static bool joinedRuntime;

        // Mono waits at exit for every thread it knows to end, having asked the background
        // ones to stop; the library's receiver thread, known to it once it has run this
        // callback, waits in native code for the rest of the process, so the exit would hang.
        // Mono's own "neither wait for nor abort this thread" flag in its record of the thread
        // says so. Other runtimes have no such record and do not wait for the thread.
        const long MonoThreadDontManage = 1;

        static void LeaveOutOfMonoExit()
        {
            FieldInfo record = typeof(Thread).GetField("internal_thread",
                                                       BindingFlags.NonPublic |
                                                           BindingFlags.Instance);
            object thread = record == null ? null : record.GetValue(Thread.CurrentThread);
            FieldInfo flags = thread == null ? null
                                             : thread.GetType().GetField(
                                                   "flags", BindingFlags.NonPublic |
                                                                BindingFlags.Instance);
            if (flags == null || flags.FieldType != typeof(IntPtr))
                return;
            long value = ((IntPtr)flags.GetValue(thread)).ToInt64() | MonoThreadDontManage;
            flags.SetValue(thread, new IntPtr(value));
        }

        static void OnConsole(IntPtr text)
        {
            if (!joinedRuntime)
            {
                joinedRuntime = true;
                LeaveOutOfMonoExit();
            }
            EventHandler<ConsoleOutputEventArgs> handlers = Volatile.Read(ref consoleHandlers);
            if (handlers == null || text == IntPtr.Zero)
                return;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            ConsoleOutputEventArgs message = new ConsoleOutputEventArgs(bytes);
            // Each handler on its own: an exception must not reach the library's thread.
            foreach (EventHandler<ConsoleOutputEventArgs> handler in handlers.GetInvocationList())
            {
                try
                {
                    handler(null, message);
                }
                catch (Exception e)
                {
                    Console.Error.WriteLine("tarn_device: a ConsoleOutput handler threw: " + e);
                }
            }
        }
    }
}
