#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own, as from a person's terminal.

    cli_pty.py [--interrupt-after TEXT] OUTPUT COMMAND [ARGUMENT...]

The command's standard input, output and error are the terminal; everything
it writes there is saved in OUTPUT. The terminal leaves "\\n" as it is (no
"\\r\\n"), so a "\\r" in OUTPUT is the command's own. With --interrupt-after,
Ctrl-C is typed once TEXT has appeared: the terminal sends SIGINT as it does
for a person. Exits with the command's status (128 + N after signal N).
"""
import os
import pty
import sys
import termios


def main():
    args = sys.argv[1:]
    interrupt = None
    if args[:1] == ["--interrupt-after"]:
        interrupt, args = args[1].encode(), args[2:]
    output, command = args[0], args[1:]
    pid, terminal = pty.fork()
    if pid == 0:
        attributes = termios.tcgetattr(1)
        attributes[1] &= ~termios.ONLCR
        termios.tcsetattr(1, termios.TCSANOW, attributes)
        os.execvp(command[0], command)
    seen = b""
    typed = False
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:  # EIO: the command's end of the terminal is closed
            break
        if not chunk:
            break
        seen += chunk
        if interrupt is not None and not typed and interrupt in seen:
            os.write(terminal, b"\x03")
            typed = True
    _, status = os.waitpid(pid, 0)
    with open(output, "wb") as f:
        f.write(seen)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
