#!/usr/bin/python3
"""Recording stand-ins for the Windows tools that ferrovel runs by name:
schtasks, tasklist, taskkill, powershell and cmd.

One script plays every tool; the name it was started under (its file name on
PATH) selects which. Each call appends {"tool": ..., "args": [...]} to
calls.jsonl in the directory named by WINSTUB_STATE and answers as the real
tool would, keeping the scheduled tasks, whether the client runs and the
user-level Path in state.json there between calls. Scripted behaviour comes
from state.json too (see DEFAULTS)."""

import fcntl
import json
import os
import re
import sys

DEFAULTS = {
    "tasks": {},                 # task name -> {"sc", "tr", "rl"}
    "running": False,            # a ferrovel.exe other than the asker runs
    "admin": True,               # answer of the administrator check
    "create_error": None,        # schtasks /Create fails with this message
    "run_error": None,           # schtasks /Run fails with this message
    "run_starts_client": True,   # schtasks /Run brings the client up
    "end_stops_client": True,    # schtasks /End also ends the client
    "tasklist_fails": False,     # tasklist exits with status 1
    "path_fails": False,         # the PowerShell Path update exits with status 1
    "user_path": "",             # the user-level Path as PowerShell stores it
    "cmd_exit": 0,               # exit status of cmd
}

ADMIN_CHECK = ("[bool]([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())"
               ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)")

# PowerShell accepts these as single quotes; inside a single-quoted string a
# doubled one stands for the second character and nothing else is special.
SINGLE_QUOTES = "'\u2018\u2019\u201a\u201b"

# The only Path update the stand-in understands, with every literal as L.
PATH_UPDATE = ("$dir = L; $old = [Environment]::GetEnvironmentVariable(L, L); "
               "if ($old) { $new = $old + L + $dir } else { $new = $dir }; "
               "[Environment]::SetEnvironmentVariable(L, $new, L)")
PATH_UPDATE_LITERALS = ["Path", "User", ";", "Path", "User"]


def out(text):
    sys.stdout.write(text)


def err(text):
    sys.stderr.write(text)


def option(args, name):
    """The argument after the option name (case-insensitive), or None."""
    for i, a in enumerate(args[:-1]):
        if a.lower() == name.lower():
            return args[i + 1]
    return None


def schtasks(args, st):
    verb = args[0].lower() if args else ""
    tn = option(args, "/TN")
    tasks = st["tasks"]
    missing = "ERROR: The system cannot find the file specified.\r\n"
    if verb == "/create":
        if st["create_error"]:
            err("ERROR: %s\r\n" % st["create_error"])
            return 1
        if tn in tasks and "/F" not in args:
            err("ERROR: Cannot create a file when that file already exists.\r\n")
            return 1
        tasks[tn] = {"sc": option(args, "/SC"), "tr": option(args, "/TR"), "rl": option(args, "/RL")}
        out('SUCCESS: The scheduled task "%s" has successfully been created.\r\n' % tn)
        return 0
    if tn not in tasks:
        err(missing)
        return 1
    if verb == "/delete":
        del tasks[tn]
        out('SUCCESS: The scheduled task "%s" was successfully deleted.\r\n' % tn)
        return 0
    if verb == "/run":
        if st["run_error"]:
            err("ERROR: %s\r\n" % st["run_error"])
            return 1
        if st["run_starts_client"]:
            st["running"] = True
        out('SUCCESS: Attempted to run the scheduled task "%s".\r\n' % tn)
        return 0
    if verb == "/end":
        if st["end_stops_client"]:
            st["running"] = False
        out('SUCCESS: The scheduled task "%s" has been terminated successfully.\r\n' % tn)
        return 0
    if verb == "/query":
        out("\r\nFolder: \\\r\nTaskName                                 Next Run Time          Status\r\n"
            "======================================== ====================== ===============\r\n"
            "%-40s N/A                    %s\r\n" % (tn, "Ready"))
        return 0
    err("ERROR: Invalid argument/option - '%s'.\r\n" % (args[0] if args else ""))
    return 1


def tasklist(args, st):
    if st["tasklist_fails"]:
        err("ERROR: The RPC server is unavailable.\r\n")
        return 1
    if (len(args) != 5 or args[:3] != ["/FI", "IMAGENAME eq ferrovel.exe", "/FI"]
            or not re.fullmatch(r"PID ne \d+", args[3]) or args[4] != "/NH"):
        err("ERROR: unexpected filters\r\n")
        return 1
    if st["running"]:
        out("\r\nferrovel.exe                 4242 Console                    1     12,345 K\r\n")
    else:
        out("INFO: No tasks are running which match the specified criteria.\r\n")
    return 0


def taskkill(args, st):
    if st["running"]:
        st["running"] = False
        out("SUCCESS: The process with PID 4242 has been terminated.\r\n")
    else:
        out("INFO: No tasks running with the specified criteria.\r\n")
    return 0


def split_literals(script):
    """The script with each single-quoted literal replaced by L, and the
    literals' values."""
    skeleton, literals, i = [], [], 0
    while i < len(script):
        c = script[i]
        if c not in SINGLE_QUOTES:
            skeleton.append(c)
            i += 1
            continue
        value, i, closed = [], i + 1, False
        while i < len(script):
            if script[i] in SINGLE_QUOTES:
                if i + 1 < len(script) and script[i + 1] in SINGLE_QUOTES:
                    value.append(script[i + 1])
                    i += 2
                    continue
                closed, i = True, i + 1
                break
            value.append(script[i])
            i += 1
        if not closed:
            return None, None
        skeleton.append("L")
        literals.append("".join(value))
    return "".join(skeleton), literals


def powershell(args, st):
    if args == ["-NoProfile", "-NonInteractive", "-Command", ADMIN_CHECK]:
        out("True\r\n" if st["admin"] else "False\r\n")
        return 0
    if len(args) == 2 and args[0] == "-Command":
        skeleton, literals = split_literals(args[1])
        if skeleton == PATH_UPDATE and literals[1:] == PATH_UPDATE_LITERALS:
            if st["path_fails"]:
                err("Exception calling \"SetEnvironmentVariable\": Requested registry access is not allowed.\r\n")
                return 1
            old = st["user_path"]
            st["user_path"] = old + ";" + literals[0] if old else literals[0]
            return 0
    err("powershell stand-in: unexpected call %r\r\n" % (args,))
    return 1


def cmd(args, st):
    return int(st["cmd_exit"])


TOOLS = {"schtasks": schtasks, "tasklist": tasklist, "taskkill": taskkill, "powershell": powershell, "cmd": cmd}


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    state_dir = os.environ["WINSTUB_STATE"]
    with open(os.path.join(state_dir, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(state_dir, "calls.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"tool": tool, "args": args}) + "\n")
        path = os.path.join(state_dir, "state.json")
        st = dict(DEFAULTS)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                st.update(json.load(f))
        status = TOOLS[tool](args, st)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(st, f)
    sys.stdout.flush()
    sys.exit(status)


if __name__ == "__main__":
    main()
