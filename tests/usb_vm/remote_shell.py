#!/usr/bin/env python3
"""The command channel between the two machines of the remote checks, over their private network.

  remote_shell.py serve ADDRESS PORT SETUP
      runs each command it receives with bash, after sourcing SETUP, and answers with the
      command's exit status and its output (stdout and stderr); commands run side by side
  remote_shell.py run ADDRESS PORT COMMAND
      sends COMMAND, prints its output and exits with its status; 255 when there is no answer

A command that leaves a process running must point that process's output elsewhere: the answer
ends when the command's output does.
"""
import socket
import socketserver
import struct
import subprocess
import sys


def serve(address, port, setup):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            command = self.rfile.readline().decode()
            done = subprocess.run(["bash", "-c", 'source "$0"; ' + command, setup],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, check=False)
            self.wfile.write(struct.pack("<i", done.returncode) + done.stdout)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    with socketserver.ThreadingTCPServer((address, int(port)), Handler) as server:
        print("remote_shell: serving on %s:%s" % (address, port), flush=True)
        server.serve_forever()


def run(address, port, command):
    try:
        with socket.create_connection((address, int(port)), timeout=60) as channel:
            channel.sendall(command.replace("\n", " ").encode() + b"\n")
            answer = b""
            while chunk := channel.recv(65536):
                answer += chunk
    except OSError as error:
        print("remote_shell: %s:%s: %s" % (address, port, error), file=sys.stderr)
        return 255
    if len(answer) < 4:
        print("remote_shell: no answer from %s:%s" % (address, port), file=sys.stderr)
        return 255
    sys.stdout.buffer.write(answer[4:])
    return struct.unpack("<i", answer[:4])[0] & 0xFF


def main():
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:5])
        return 0
    return run(*sys.argv[2:5])


if __name__ == "__main__":
    sys.exit(main())
