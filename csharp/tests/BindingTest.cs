// The C# binding against the real library and a simulated device:
//
//     mono BindingTest.exe HEADER README SERIAL APP_DIR
//
// with the library on LD_LIBRARY_PATH and TARN_DEVICE_ROOT naming the simulator's tree. Prints
// each case and "N passed, M failed"; the exit status is 1 when any failed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using System.Threading;
using Tarn;

static class BindingTest
{
    static string header, readme, serial, appDir, work;
    static int passed, failed;

    static int Main(string[] args)
    {
        if (args[0] == "--exit-while-streaming")
            return ExitWhileStreaming(args[1], args[2], int.Parse(args[3]));
        header = args[0];
        readme = args[1];
        serial = args[2];
        appDir = args[3];
        work = Path.Combine(Path.GetTempPath(), "tarn-csharp-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(work);
        try
        {
            // First: the library is not loaded yet.
            Run("a library that cannot load says how to point at it", LoaderError);
            Run("the records are marshalled as the library's", Layout);
            Run("the result codes are the header's, with the README's meanings", ResultCodes);
            Run("failures that need no device", FailuresWithoutADevice);
            Run("a link: install, launch, console, kill on the device", OnTheDevice);
        }
        finally
        {
            Directory.Delete(work, true);
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }

    // mono BindingTest.exe --exit-while-streaming SERIAL APP_DIR MS: returns from Main MS
    // milliseconds after a launch, while the console output is still coming.
    static int ExitWhileStreaming(string serial, string appDir, int milliseconds)
    {
        DeviceInfo device = TarnDevice.ListDevices().Single(d => d.Name == serial);
        TarnDevice.ConsoleOutput += (sender, e) => Console.Write(e.Text);
        TarnDevice link = TarnDevice.Connect(device);
        TarnDevice.CreatePackage("exit.zip", appDir);
        link.Install("exit.zip", "exit");
        link.Launch("exit", keepLink: true);
        Thread.Sleep(milliseconds);
        return 0;
    }

    static void Run(string name, Action test)
    {
        try
        {
            test();
            ++passed;
            Console.WriteLine("ok: " + name);
        }
        catch (Exception e)
        {
            ++failed;
            Console.WriteLine("FAIL: " + name + "\n" + e);
        }
    }

    static void Expect(bool condition, string what)
    {
        if (!condition)
            throw new Exception("expected " + what);
    }

    static void Equal<T>(T want, T got, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(want, got))
            throw new Exception(string.Format("{0}: want {1}, got {2}", what, want, got));
    }

    static TException Throws<TException>(Action call) where TException : Exception
    {
        try
        {
            call();
        }
        catch (TException e)
        {
            return e;
        }
        throw new Exception("expected " + typeof(TException).Name);
    }

    static void Fails(TarnResult want, Action call)
    {
        Equal<TarnResult?>(want, Throws<TarnDeviceException>(call).Result, "result");
    }

    static void LoaderError()
    {
        string missing = Path.Combine(work, "libtarn_device.so");
        string message = Throws<DllNotFoundException>(() => TarnDevice.Load(missing)).Message;
        foreach (string hint in new[] { missing, "TarnDevice.Load", "LD_LIBRARY_PATH" })
            Expect(message.Contains(hint), "'" + hint + "' in: " + message);
        Equal(null, TarnDevice.LibraryPath, "library after a failed load");
    }

    static void Layout()
    {
        Equal(16, System.Runtime.InteropServices.Marshal.SizeOf(typeof(DeviceId)), "DeviceId");
        Equal(152, System.Runtime.InteropServices.Marshal.SizeOf(typeof(DeviceInfo)), "DeviceInfo");
        Equal(24, (int)System.Runtime.InteropServices.Marshal.OffsetOf(typeof(DeviceInfo), "Name"),
              "offset of Name");
    }

    static void ResultCodes()
    {
        MatchCollection defines = Regex.Matches(
            File.ReadAllText(header), @"^#define (NUBO_DEV_\w+) 0x([0-9A-F]{8})u",
            RegexOptions.Multiline);
        Equal(Enum.GetValues(typeof(TarnResult)).Length, defines.Count, "codes in the header");
        foreach (Match define in defines)
        {
            TarnResult result = (TarnResult)Convert.ToUInt32(define.Groups[2].Value, 16);
            Equal(define.Groups[1].Value, TarnDeviceException.CName(result), "name");
        }
        MatchCollection rows = Regex.Matches(
            File.ReadAllText(readme), @"^\| `(NUBO_DEV_\w+)` \| 0x([0-9A-F]{8}) \| ([^|]+) \|",
            RegexOptions.Multiline);
        Equal(defines.Count, rows.Count, "rows in the README");
        foreach (Match row in rows)
        {
            TarnResult result = (TarnResult)Convert.ToUInt32(row.Groups[2].Value, 16);
            Equal(row.Groups[1].Value, TarnDeviceException.CName(result), "README name");
            Equal(row.Groups[3].Value.Trim(), TarnDeviceException.Meaning(result), "meaning");
        }
        TarnDeviceException device = new TarnDeviceException("kill", 0x13);
        Equal(null, device.Result, "a device's own result");
        Equal("kill: device result 0x00000013", device.Message, "its message");
    }

    static void FailuresWithoutADevice()
    {
        string empty = Directory.CreateDirectory(Path.Combine(work, "empty")).FullName;
        Fails(TarnResult.EmptyPackage,
              () => TarnDevice.CreatePackage(Path.Combine(work, "e.zip"), empty));
        Fails(TarnResult.CreatePackage,
              () => TarnDevice.CreatePackage(Path.Combine(work, "no-such", "p.zip"), appDir));
        Fails(TarnResult.NoDevice, () => TarnDevice.Connect(new DeviceId {
            Bytes = Enumerable.Repeat((byte)0xFF, 16).ToArray() }));
        // The library would stop at the zero: refused rather than cut short.
        Throws<ArgumentException>(() => TarnDevice.CreatePackage("p.zip\0x", appDir));
    }

    static void OnTheDevice()
    {
        DeviceInfo device = TarnDevice.ListDevices().Single(d => d.Name == serial);
        Equal("Qivra USB Debug", device.Description, "description");
        string package = Path.Combine(work, "hello.zip");
        TarnDevice.CreatePackage(package, appDir);

        List<string> texts = new List<string>();
        ManualResetEvent greeted = new ManualResetEvent(false);
        EventHandler<ConsoleOutputEventArgs> collect = (sender, e) => {
            lock (texts)
                texts.Add(e.Text);
            if (e.Text.Contains("Hello, tarn!"))
                greeted.Set();
        };
        // A throwing handler reaches neither the library's thread nor the other handler.
        EventHandler<ConsoleOutputEventArgs> fail = (sender, e) => {
            throw new InvalidOperationException("a handler's fault");
        };
        TarnDevice link = TarnDevice.Connect(device);
        using (link)
        {
            Expect(link.Slot >= 1 && link.Slot <= TarnDevice.MaxDevices, "a slot 1 to 8");
            Fails(TarnResult.AlreadyConnected, () => TarnDevice.Connect(device));
            Fails(TarnResult.OpenPackage, () => link.Install(Path.Combine(work, "none.zip"), "x"));
            link.Install(package, "hello");
            TarnDevice.ConsoleOutput += fail;
            TarnDevice.ConsoleOutput += collect;
            // The library keeps calling the callback: it must outlive any collection.
            GC.Collect();
            GC.WaitForPendingFinalizers();
            link.Launch("hello", keepLink: true);
            Expect(greeted.WaitOne(10000), "the greeting within 10 s");
            link.Kill();
            TarnDevice.ConsoleOutput -= fail;
            TarnDevice.ConsoleOutput -= collect;
            lock (texts)
                Expect(texts.Contains("Hello, tarn!\n"), "one message per line");
            link.Uninstall("hello");
        }
        Fails(TarnResult.NotConnected, () => link.Kill());
        link.Dispose(); // a second Dispose is harmless

        // A launch without keepLink closes the link; a stale TarnDevice leaves the next alone.
        TarnDevice first = TarnDevice.Connect(device);
        first.Install(package, "hello");
        first.Launch("hello");
        using (TarnDevice second = TarnDevice.Connect(device))
        {
            first.Dispose();
            Fails(TarnResult.NotConnected, () => first.Kill());
            second.Kill();
            second.Uninstall("hello");
        }
    }
}
