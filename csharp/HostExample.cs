// HostExample: what a .NET host tool does with tarn_device through TarnDevice.cs.
//
//     HostExample APP_DIR APP_NAME [SERIAL]
//
// Lists the devices, connects to the first one (or the one with SERIAL), packs APP_DIR into
// APP_NAME.zip, installs and launches it with the link kept, prints its console output for three
// seconds, stops it and disconnects. Exit status 0 on success, 1 on any failure.
using System;
using System.IO;
using System.Linq;
using System.Threading;
using Tarn;

static class HostExample
{
    static int Main(string[] args)
    {
        if (args.Length < 2)
        {
            Console.Error.WriteLine("usage: HostExample APP_DIR APP_NAME [SERIAL]");
            return 1;
        }
        string package = args[1] + ".zip";
        try
        {
            DeviceInfo[] devices = TarnDevice.ListDevices();
            Console.WriteLine("devices: " + devices.Length);
            DeviceInfo[] chosen =
                devices.Where(d => args.Length < 3 || d.Name == args[2]).Take(1).ToArray();
            if (chosen.Length == 0)
            {
                Console.Error.WriteLine("no device to connect to");
                return 1;
            }
            using (TarnDevice link = TarnDevice.Connect(chosen[0]))
            {
                Console.WriteLine("connected to {0} in slot {1}", chosen[0].Name, link.Slot);
                TarnDevice.CreatePackage(package, args[0]);
                link.Install(package, args[1]);
                Console.WriteLine("install: ok");
                EventHandler<ConsoleOutputEventArgs> print = (sender, e) => Console.Write(e.Text);
                TarnDevice.ConsoleOutput += print;
                try
                {
                    // keepLink: the link stays open, so the console output keeps coming.
                    link.Launch(args[1], keepLink: true);
                    Thread.Sleep(3000);
                    link.Kill();
                    Console.WriteLine("kill: ok");
                }
                finally
                {
                    TarnDevice.ConsoleOutput -= print;
                }
                link.Disconnect();
                Console.WriteLine("disconnect: ok");
            }
            return 0;
        }
        catch (Exception e) when (e is TarnDeviceException || e is DllNotFoundException)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        finally
        {
            File.Delete(package);
        }
    }
}
