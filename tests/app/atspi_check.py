#!/usr/bin/python3
"""The window as a screen reader meets it.

The built `halvoran` runs on an X server of the check's own (Xvfb) with a session bus of its own
(dbus-daemon) and the accessibility bus that bus starts (at-spi-bus-launcher). Keys go through the
X server (xdotool, XTEST); everything is read back over AT-SPI (pyatspi), as Orca would read it.

One check per run, named on the command line:
  names   every control has a name: "Hosts", "First address" and "Last address" (each octet's
          name starting with its field's), "Status"; the dashes between the fields are not read
          as "---"; a list with rows carries no empty-list hint
  hint    with no cache file, the empty list's hint reaches the bus
  tab     Tab and Shift+Tab walk the whole cycle from the list, one stop per control, in the
          template's order, and leave the list's selection as it was
  typing  addresses typed as keystrokes into "First address" read back as typed; digits typed
          after a click into an octet replace it
  toggle  the accessibility Toggle action of "Ping range", a click and Space all rebuild the list
          and switch the address fields the same way
  reason  a run over an answering host, a silent one and a name that does not resolve: each
          failed row's reason is its Ping cell's description, Shift+F1 on the focused row shows
          it; the status line is a status bar, and the run's end reaches the bus as exactly one
          description change of it, whose new description is the finished line
  keys    Home and End select the first and last row alone, Ctrl+A every row, Shift+F10 opens
          the list's menu with Copy and the About item
  middle  addresses typed from a middle octet fill the octets from there on; a value over 255
          shows 255 and its tool tip; Tab out of the address field is one focus change
  superseded
          a run over every row, superseded before its silent hosts time out by a run over the
          first row alone: once both timeouts have passed no row shows "Waiting...", the rows
          only the first run had show what they showed before it (empty for a row never
          pinged, the earlier result for one that was), and the status line says Waiting : 0
  copy    after a run over an answering and a silent host, Ctrl+A and Ctrl+C put a header line
          (N, IP, Ping, Reason) and one line a row on the clipboard, the silent row with its
          reason
  ipv6    a run started with keys (Tab to "Ping!", Space) over IPv6 hosts of the cache file: ::1
          plain, in brackets and written out in full, and a name whose only address is ::1 (from
          a hosts file of the check's own); every row answers, the IP column keeps each text, and
          the written-out one, too long for the column, shows whole in a tool tip
  ipv6mix a run over IPv6 hosts of several kinds: ::1, a link-local address with its zone, a
          name whose only address is IPv6, a long written-out literal and a silent address
          (an ip6 input rule of the check's own namespace drops its echo requests): the IP
          column keeps each text, the silent row alone fails, with its reason, and the status
          line counts four answers and one failure
  ipv6off IPv6 turned off in the check's network namespace (net.ipv6.conf.all.disable_ipv6):
          a run over 127.0.0.1 and ::1 in two spellings answers on 127.0.0.1, the IPv6 rows
          fail, and one message box says why; a second run says nothing more

The whole run lives in namespaces of its own: a network namespace with nothing but loopback, so
that no key press could send a probe off the machine (the typing checks type private addresses
and never press "Ping!"; only the reason, superseded and copy checks start runs, over its cache file's loopback hosts
and a name that cannot resolve without a network), and a PID namespace, so that the X server, the
buses and the program all end with the check, however it ends. The ipv6 check's names come from a
hosts file of its own, bound over /etc/hosts in its mount namespace, beside a resolv.conf whose
name server is a loopback port where nothing listens: no query leaves.

Exit status: 0 passed, 1 failed, 77 skipped (a tool or permission this machine lacks).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
INSIDE = "HALVORAN_ATSPI_INSIDE"
WAIT = 30.0  # seconds: generous bound for the X server, the buses and the window to come up
SETTLE = 3.0  # seconds: bound for the window to answer one key press or action

# The check's cache file: loopback hosts, and a loopback range of five addresses, so that the
# range rows (five) and the cache rows (three) can be told apart.
CACHE_HOSTS = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
RANGE_ROWS = ["127.0.0.%d" % i for i in range(1, 6)]
CACHE_TEXT = "[Halvoran]\nIpFrom=%d\nIpTo=%d\n[IP-cache]\n" % (0x7F000001, 0x7F000005) + "".join(
    "%d=%s\n" % (key, host) for key, host in enumerate(CACHE_HOSTS, 1)
)

# The reason check's hosts: one answers, one is silent (an input rule of the check's own network
# namespace drops its echo requests), one is a name that nothing resolves.
SILENT_HOST = "127.0.0.9"
REASON_HOSTS = ["127.0.0.1", SILENT_HOST, "absent-host.invalid"]
REASON_TIMEOUT = 1000
REASON_CACHE_TEXT = "[Halvoran]\nIpFrom=%d\nIpTo=%d\nTimeout=%d\n[IP-cache]\n" % (
    0x7F000001,
    0x7F000005,
    REASON_TIMEOUT,
) + "".join("%d=%s\n" % (key, host) for key, host in enumerate(REASON_HOSTS, 1))
REASONS = ["", "No answer within %d ms" % REASON_TIMEOUT, "Name not found"]

# The superseded check's hosts: the first answers, the other two are silent, with a timeout short
# enough that the check sees both runs end and long enough for the second press to come first.
SUPERSEDED_HOSTS = ["127.0.0.1", "127.0.0.9", "127.0.0.10"]
SUPERSEDED_TIMEOUT = 1500


def cache_text(hosts, timeout=None):
    """A cache file over hosts, with the loopback range of RANGE_ROWS and the timeout if given."""
    head = "[Halvoran]\nIpFrom=%d\nIpTo=%d\n" % (0x7F000001, 0x7F000005)
    if timeout is not None:
        head += "Timeout=%d\n" % timeout
    return head + "[IP-cache]\n" + "".join("%d=%s\n" % (key, host) for key, host in enumerate(hosts, 1))


# The copy check's hosts: one answers, one is silent.
COPY_HOSTS = ["127.0.0.1", SILENT_HOST]

# The ipv6 check's hosts: ::1 in three spellings and a name with only that address.
IPV6_NAME = "v6only.test"
IPV6_LONG = "0000:0000:0000:0000:0000:0000:0000:0001"
IPV6_HOSTS = ["::1", IPV6_NAME, "[::1]", IPV6_LONG]
# The ipv6mix check's hosts, on a link of its network namespace (LINK6) that holds the
# link-local LINK_LOCAL and the ULAs below: the name's address, a silent one (dropped by an ip6
# rule) and a long spelling of an answering one.
LINK6 = "halvoran6"
LINK_LOCAL = "fe80::a1:1"
MIX_NAME = "v6name.test"
MIX_NAME_ADDRESS = "fd00:a1::7"
MIX_SILENT = "fd00:a1:3::9"
MIX_LONG = "fd00:00a1:0000:0000:0000:0000:0000:0005"
MIX_HOSTS = ["::1", "%s%%%s" % (LINK_LOCAL, LINK6), MIX_NAME, MIX_LONG, MIX_SILENT]
MIX_TIMEOUT = 1500
MIX_REASONS = ["", "", "", "", "No answer within %d ms" % MIX_TIMEOUT]
# Its /etc/hosts and /etc/resolv.conf (only loopback exists in its network namespace).
NAME_FILES = {
    "ipv6": {
        "hosts": "127.0.0.1 localhost\n::1 %s\n" % IPV6_NAME,
        "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
    },
    "ipv6mix": {
        "hosts": "127.0.0.1 localhost\n%s %s\n" % (MIX_NAME_ADDRESS, MIX_NAME),
        "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
    },
}

# Each check's cache file, and the hosts that its network namespace makes silent.
CACHE_TEXTS = {
    "reason": REASON_CACHE_TEXT,
    "superseded": cache_text(SUPERSEDED_HOSTS, SUPERSEDED_TIMEOUT),
    "copy": cache_text(COPY_HOSTS, REASON_TIMEOUT),
    "ipv6": cache_text(IPV6_HOSTS, 2000),
    "ipv6mix": cache_text(MIX_HOSTS, MIX_TIMEOUT),
}
# Commands that give a check's network namespace more than loopback (run inside it, as root in
# it): a veth pair with both ends in it holds addresses of the namespace itself, so nothing
# can leave.
LINK_SETUP = {
    "ipv6mix": [
        ["ip", "link", "add", LINK6, "type", "veth", "peer", "name", LINK6 + "b"],
        ["ip", "link", "set", LINK6 + "b", "up"],
        ["ip", "link", "set", LINK6, "up"],
        ["ip", "-6", "addr", "add", LINK_LOCAL + "/64", "dev", LINK6, "nodad"],
        ["ip", "-6", "addr", "add", "fd00:a1::/64", "dev", LINK6, "nodad"],
        ["ip", "-6", "addr", "add", MIX_NAME_ADDRESS + "/128", "dev", LINK6, "nodad"],
        ["ip", "-6", "addr", "add", "fd00:a1::5/128", "dev", LINK6, "nodad"],
        ["ip", "-6", "addr", "add", MIX_SILENT + "/128", "dev", LINK6, "nodad"],
    ],
}
SILENT_HOSTS6 = {"ipv6mix": [MIX_SILENT]}
LINK_SETUP["ipv6off"] = [
    ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
]
OFF_HOSTS = ["127.0.0.1", "::1", "[::1]"]
OFF_REASON = "IPv6 is turned off on this machine"
CACHE_TEXTS["ipv6off"] = cache_text(OFF_HOSTS, 1000)
SILENT_HOSTS = {"reason": [SILENT_HOST], "superseded": SUPERSEDED_HOSTS[1:], "copy": [SILENT_HOST]}

# The template's tab order, from the list on.
TAB_CYCLE = ["Hosts", "Ping!", "Close", "First address", "Last address", "Ping range", "Status"]

# Keys that could start a run; the checks never send them (the namespace is the second guard).
FORBIDDEN_KEYS = {"Return", "KP_Enter", "ISO_Enter"}


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


# ---- Outside: into the namespaces. ----


def die_with_parent():
    """In a child before exec: the kernel kills it when this process dies, however it dies; the
    namespaces' first process, and with it everything in them, goes the same way (--kill-child)."""
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def enter_namespaces(args):
    """Runs the check in namespaces of its own; its exit status."""
    unshare = shutil.which("unshare")
    if not unshare:
        skip("unshare is not installed (util-linux)")
    flags = ["--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        flags.insert(0, "--map-root-user")
    probe = subprocess.run([unshare] + flags + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot make network, PID and mount namespaces here: " + probe.stderr.strip())
    # The program and its cache file in a folder that becomes the check's /tmp.
    folder = tempfile.mkdtemp(prefix="halvoran-atspi-")
    try:
        shutil.copy(args.program, os.path.join(folder, "halvoran"))
        if CHECKS[args.check][1]:
            with open(os.path.join(folder, "IP.cache"), "w") as cache:
                cache.write(CACHE_TEXTS.get(args.check, CACHE_TEXT))
        env = dict(os.environ, **{INSIDE: folder})
        command = [unshare] + flags + [sys.executable, os.path.abspath(__file__), args.program, args.check]
        return subprocess.run(command, env=env, preexec_fn=die_with_parent).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---- Inside: the session. ----


class Session:
    """Xvfb, a session bus and the program in /tmp; ended on close()."""

    def __init__(self):
        self.dir = "/tmp"
        self.processes = []
        self.log_path = os.path.join(self.dir, "halvoran.log")
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", INSIDE):
            self.env.pop(name, None)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.program = os.path.join(self.dir, "halvoran")
        self.app_process = None

    def start_x(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "xvfb.log"), "w"),
        )
        os.close(write_end)
        self.processes.append(xvfb)
        number = read_line(read_end, WAIT)
        os.close(read_end)
        if not number:
            raise CheckError("Xvfb did not start\n" + read_file(os.path.join(self.dir, "xvfb.log")))
        self.env["DISPLAY"] = ":" + number

    def start_bus(self):
        read_end, write_end = os.pipe()
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=%d" % write_end],
            pass_fds=[write_end],
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        self.processes.append(bus)
        address = read_line(read_end, WAIT)
        os.close(read_end)
        if not address:
            raise CheckError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # pyatspi connects when it is first imported, so it reads these from this process.
        os.environ.update(self.env)

    def start_program(self):
        env = dict(self.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_ACCESSIBILITY"] = "1"
        log = open(self.log_path, "w")
        self.app_process = subprocess.Popen(
            [self.program], cwd="/", env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT
        )
        log.close()
        self.processes.append(self.app_process)

    def program_log(self):
        try:
            with open(self.log_path) as log:
                return log.read()
        except OSError:
            return ""

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class CheckError(Exception):
    pass


def read_file(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return ""


def read_line(fd, timeout):
    """One line from a pipe, or '' when none comes within the timeout."""
    import select

    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return ""
        chunk = os.read(fd, 256)
        if not chunk:
            return ""
        data += chunk
    return data.decode().strip()


def wait_until(predicate, timeout):
    """predicate()'s first true value within the timeout, else its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


# ---- Reading the window over AT-SPI. ----

pyatspi = None
Atspi = None
GLib = None

# Events the program sent, as (type, source, detail1), in the order they reached the bus.
EVENTS = []
LISTENED = ["object:property-change:accessible-description", "object:state-changed:focused"]


def record_event(event):
    EVENTS.append((event.type, event.source, event.detail1))


def listen():
    """Registered before the program starts, so that it sends these events from its start."""
    for kind in LISTENED:
        pyatspi.Registry.registerEventListener(record_event, kind)


def pump():
    """Hands the events that have reached this process to record_event."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_pumping(predicate, timeout):
    return wait_until(lambda: (pump(), predicate())[1], timeout)


def import_atspi():
    global pyatspi, Atspi
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as atspi_module
        from gi.repository import GLib as glib_module
        import pyatspi as pyatspi_module
    except (ImportError, ValueError) as error:
        skip("pyatspi is not installed (dev.sh installs python3-pyatspi): %s" % error)
    global GLib
    pyatspi, Atspi, GLib = pyatspi_module, atspi_module, glib_module


def status_roles():
    return (pyatspi.ROLE_TEXT, pyatspi.ROLE_STATUS_BAR, pyatspi.ROLE_ENTRY)


def children(obj):
    try:
        return [obj.getChildAtIndex(i) for i in range(obj.childCount)]
    except Exception:
        return []


def role(obj):
    return obj.getRole()


def has_state(obj, state):
    try:
        return obj.getState().contains(state)
    except Exception:
        return False


def walk(obj):
    """The objects under obj, depth first in tree order; a table's cells are left out."""
    for child in children(obj):
        yield child
        if role(child) != pyatspi.ROLE_TABLE:
            yield from walk(child)


def find_window(pid):
    """The program's window once the program has registered on the accessibility bus."""
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        app.set_cache_mask(Atspi.Cache.NONE)  # every read asks the program itself
        for window in children(app):
            if role(window) in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME) and window.name == "Halvoran":
                return window
    return None


def text_of(obj):
    try:
        text = obj.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return None


class Window:
    """The main window's controls, found by their roles and their place in the tree, so that a
    check of focus or values does not depend on the names the names check looks at."""

    def __init__(self, window):
        self.window = window
        controls = children(window)
        tables = [c for c in controls if role(c) == pyatspi.ROLE_TABLE]
        self.list = tables[0] if tables else None
        # An address field: a control with four editable octets.
        self.fields = [c for c in controls if len([o for o in children(c) if role(o) == pyatspi.ROLE_TEXT]) == 4]
        # The status line is the template's last control: a read-only line of text.
        lines = [c for c in controls if role(c) in status_roles()]
        self.status = lines[-1] if lines else None
        boxes = [c for c in controls if role(c) == pyatspi.ROLE_CHECK_BOX]
        self.ping_range = boxes[0] if boxes else None
        self.buttons = [c for c in controls if role(c) == pyatspi.ROLE_PUSH_BUTTON]
        if (
            self.list is None
            or len(self.fields) != 2
            or self.status is None
            or self.ping_range is None
            or len(self.buttons) != 2
        ):
            raise CheckError("the window's controls are not all on the bus: " + describe_tree(window))

    def octets(self, field):
        return [o for o in children(self.fields[field]) if role(o) == pyatspi.ROLE_TEXT]

    def address(self, field):
        return ".".join(text_of(o) or "" for o in self.octets(field))

    def rows(self):
        """The list's IP column, row by row."""
        table = self.list.queryTable()
        return [table.getAccessibleAt(row, 1).name for row in range(table.nRows)]

    def selected_rows(self):
        return sorted(self.list.queryTable().getSelectedRows())

    def focused(self):
        """Which stop of the tab cycle has the focus, in the cycle's own words."""
        for obj in walk(self.window):
            if not has_state(obj, pyatspi.STATE_FOCUSED):
                continue
            if obj == self.list:
                return "Hosts"
            if obj == self.status:
                return "Status"
            for index, field in enumerate(self.fields):
                if obj == field or obj in self.octets(index):
                    return ("First address", "Last address")[index]
            return obj.name or obj.getRoleName()
        # A table's cell can hold the focus while the table does not say so.
        return "Hosts" if has_state(self.list, pyatspi.STATE_FOCUSED) else "(nothing)"

    def centre(self, obj):
        x, y, width, height = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return x + width // 2, y + height // 2


def describe_tree(obj, depth=0):
    """The tree under obj, one object a line, for failure messages."""
    lines = []
    for child in children(obj):
        lines.append("%s%s %r" % ("  " * depth, child.getRoleName(), child.name))
        if role(child) != pyatspi.ROLE_TABLE:
            lines += describe_tree(child, depth + 1).splitlines()[1:]
    return "\n" + "\n".join(lines)


# ---- Keys through the X server. ----


class Keyboard:
    def __init__(self, env):
        self.env = env

    def xdotool(self, *arguments):
        completed = subprocess.run(
            ["xdotool"] + list(arguments), env=self.env, capture_output=True, text=True, timeout=WAIT
        )
        return completed.stdout.strip()

    def key(self, *keys):
        for key in keys:
            if key in FORBIDDEN_KEYS:
                raise CheckError("refusing to press %s: it would start a run" % key)
        self.xdotool("key", "--delay", "20", *keys)

    def type_address(self, address):
        """The address key by key, as a user types it."""
        self.key(*["period" if c == "." else c for c in address])

    def click(self, x, y):
        # No --sync: it waits for a motion that never comes when the pointer is there already;
        # the X server takes the move before the click all the same.
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def focus_window(self):
        window = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Halvoran$"), WAIT)
        if not window:
            raise CheckError("no X window titled Halvoran")
        self.xdotool("windowfocus", "--sync", window.splitlines()[0])


# ---- The checks. Each returns a list of failures. ----


def check_names(window, keyboard):
    failures = []
    w = Window(window)
    expected = [
        (w.list, "Hosts"),
        (w.buttons[0], "Ping!"),
        (w.buttons[1], "Close"),
        (w.fields[0], "First address"),
        (w.fields[1], "Last address"),
        (w.ping_range, "Ping range"),
        (w.status, "Status"),
    ]
    for obj, name in expected:
        if obj.name != name:
            failures.append("%s is named %r, not %r" % (obj.getRoleName(), obj.name, name))
    for index, field_name in enumerate(("First address", "Last address")):
        names = [octet.name for octet in w.octets(index)]
        for number, name in enumerate(names, 1):
            if not name.startswith(field_name):
                failures.append("octet %d of %s is named %r" % (number, field_name, name))
        if len(set(names)) != len(names):
            failures.append("the octets of %s share names: %r" % (field_name, names))
    # A list with rows says nothing of an empty one.
    if hint_on_bus(window):
        failures.append("the list shows %d rows, yet the empty list's hint is on the bus" % len(w.rows()))
    # The dashes between the fields say what they mean, not "dash dash dash".
    for obj in walk(window):
        if obj.name == "---":
            failures.append("a %s reads out '---'" % obj.getRoleName())
    # Whatever else takes the focus must say what it is too.
    named = [obj for obj, _ in expected] + w.octets(0) + w.octets(1)
    for obj in walk(window):
        focusable = has_state(obj, pyatspi.STATE_FOCUSABLE) and has_state(obj, pyatspi.STATE_SHOWING)
        if focusable and obj not in named and not obj.name:
            failures.append("a focusable %s has no name" % obj.getRoleName())
    return failures


def check_hint(window, keyboard):
    """No cache file: the list is empty, and its hint is on the bus."""
    w = Window(window)
    failures = []
    if w.rows():
        failures.append("the list has rows without a cache file: %r" % w.rows())
    if not hint_on_bus(window):
        failures.append("the empty list's hint %r... is not on the accessibility bus" % HINT)
    return failures


HINT = "No hosts. Add them to "


def hint_on_bus(window):
    """Whether the empty list's hint is in any object's name, description or text."""
    said = []
    for obj in [window] + list(walk(window)):
        said += [obj.name or "", obj.description or "", text_of(obj) or ""]
    return any(HINT in text for text in said)


def check_tab(window, keyboard):
    w = Window(window)
    failures = []
    selected = w.selected_rows()
    if selected != list(range(len(CACHE_HOSTS))):
        failures.append("at start the selected rows are %r, not every cache row" % selected)
    start = wait_until(lambda: w.focused() == "Hosts" and "Hosts", SETTLE) or w.focused()
    if start != "Hosts":
        return failures + ["at start the focus is on %s, not on the list" % start]

    def walk_cycle(key, order):
        seen = []
        for _ in order:
            before = w.focused()
            keyboard.key(key)
            seen.append(wait_until(lambda: (lambda now: now if now != before else "")(w.focused()), SETTLE) or before)
        return seen

    forward = TAB_CYCLE[1:] + TAB_CYCLE[:1]
    seen = walk_cycle("Tab", forward)
    if seen != forward:
        failures.append("Tab from the list visits %s, not %s" % (" > ".join(seen), " > ".join(forward)))
    if w.focused() == "Hosts":
        backward = TAB_CYCLE[:0:-1] + ["Hosts"]
        seen = walk_cycle("shift+Tab", backward)
        if seen != backward:
            failures.append("Shift+Tab from the list visits %s, not %s" % (" > ".join(seen), " > ".join(backward)))
    if w.selected_rows() != selected:
        failures.append("after the Tab cycles the selected rows are %r, not %r" % (w.selected_rows(), selected))
    return failures


def check_typing(window, keyboard):
    """Tick "Ping range", go to "First address" and type; the field reads back what was typed.
    Enter is never pressed: nothing typed here is ever probed."""
    w = Window(window)
    failures = []
    keyboard.click(*w.centre(w.ping_range))
    if not wait_until(lambda: has_state(w.ping_range, pyatspi.STATE_CHECKED), SETTLE):
        return ["a click does not tick Ping range"]
    for address in ("127.0.0.1", "192.168.1.1", "172.16.0.1", "10.0.0.255"):
        # From the check box, Shift+Tab twice: "Last address", then "First address".
        if w.focused() != "Ping range":
            return failures + ["Tab twice from First address reaches %s, not Ping range" % w.focused()]
        keyboard.key("shift+Tab", "shift+Tab")
        where = wait_until(lambda: w.focused() == "First address", SETTLE)
        if not where:
            failures.append("Shift+Tab twice from Ping range reaches %s, not First address" % w.focused())
            continue
        keyboard.type_address(address)
        shown = wait_until(lambda: w.address(0) == address and address, SETTLE) or w.address(0)
        if shown != address:
            failures.append("typing %s into First address gives %s" % (address, shown))
        keyboard.key("Tab", "Tab")
        wait_until(lambda: w.focused() == "Ping range", SETTLE)
    # A click into an octet, then digits: they replace what the octet showed.
    before = w.address(1).split(".")
    keyboard.click(*w.centre(w.octets(1)[0]))
    if wait_until(lambda: w.focused() == "Last address", SETTLE):
        keyboard.type_address("10")
        expected = ".".join(["10"] + before[1:])
        shown = wait_until(lambda: w.address(1) == expected and expected, SETTLE) or w.address(1)
        if shown != expected:
            failures.append("a click on %s in Last address and typing 10 gives %s, not %s" % (before[0], shown, expected))
    else:
        failures.append("a click on the first octet of Last address leaves the focus on %s" % w.focused())
    return failures


def check_toggle(window, keyboard):
    """Ticking and clearing "Ping range" by its accessibility action, by a click and by Space:
    each rebuilds the list and switches both address fields, the same way."""
    w = Window(window)
    failures = []

    def toggle_action():
        action = w.ping_range.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        for i, name in enumerate(names):
            if name.lower() == "toggle":
                action.doAction(i)
                return
        raise CheckError("Ping range offers no Toggle action, only %r" % names)

    def click():
        keyboard.click(*w.centre(w.ping_range))

    def space():
        if w.focused() != "Ping range":
            raise CheckError("Space would go to %s, not to Ping range" % w.focused())
        keyboard.key("space")

    def state():
        fields = tuple(has_state(f, pyatspi.STATE_ENABLED) for f in w.fields)
        return has_state(w.ping_range, pyatspi.STATE_CHECKED), w.rows(), fields

    ticked = (True, RANGE_ROWS, (True, True))
    cleared = (False, CACHE_HOSTS, (False, False))
    if state()[:2] != (False, CACHE_HOSTS):
        return ["at start the window shows %r" % (state(),)]
    # The click first: it also gives the box the focus that Space needs.
    for how, toggle in (("a click", click), ("Space", space), ("the Toggle action", toggle_action)):
        for expected in (ticked, cleared):
            toggle()
            got = wait_until(lambda: state() == expected and expected, SETTLE) or state()
            if got != expected:
                failures.append(
                    "%s on Ping range: checked %s, rows %r, fields enabled %r; expected checked %s, rows %r, "
                    "fields enabled %r" % ((how,) + got + expected)
                )
                # Put the box back where the next step expects it.
                if has_state(w.ping_range, pyatspi.STATE_CHECKED) != expected[0]:
                    click()
                    wait_until(lambda: has_state(w.ping_range, pyatspi.STATE_CHECKED) == expected[0], SETTLE)
    return failures


def texts_on_screen(window):
    """Every name and text the program's windows show (tool tips are windows of their own)."""
    app = window.getApplication()
    said = []
    for top in children(app):
        for obj in [top] + list(walk(top)):
            said += [obj.name or "", text_of(obj) or ""]
    return said


def press_action(obj, wanted):
    action = obj.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() == wanted:
            action.doAction(i)
            return
    raise CheckError("%s offers no %s action" % (obj.name, wanted))


def cell(w, row, column):
    return w.list.queryTable().getAccessibleAt(row, column)


def check_reason(window, keyboard):
    """A run: the reasons on the bus, Shift+F1 on a failed row, one end-of-run event."""
    w = Window(window)
    failures = []
    if role(w.status) != pyatspi.ROLE_STATUS_BAR or w.status.name != "Status":
        failures.append("the status line is a %s named %r, not a status bar named Status" % (w.status.getRoleName(), w.status.name))
    ping = [b for b in w.buttons if b.name == "Ping!"]
    if not ping:
        return failures + ["no Ping! button"]
    pump()
    del EVENTS[:]
    press_action(ping[0], "press")
    finished = wait_pumping(lambda: "Waiting : 0 " in (text_of(w.status) or ""), WAIT)
    if not finished:
        return failures + ["the run did not end: the status line shows %r" % text_of(w.status)]
    line = text_of(w.status)
    # A marker after the end: the list's focus moves to the last row (End). Every event the
    # program sent before it has reached this process once its focus event has.
    keyboard.key("End")
    last = cell(w, len(REASON_HOSTS) - 1, 0)
    wait_pumping(lambda: any(t.startswith("object:state-changed:focused") and d == 1 and s == last for t, s, d in EVENTS) or has_state(last, pyatspi.STATE_FOCUSED), SETTLE)
    wait_pumping(lambda: any(t.startswith("object:state-changed:focused") and d == 1 for t, s, d in EVENTS), SETTLE)
    told = [(t, s) for t, s, d in EVENTS if t.startswith("object:property-change:accessible-description") and s == w.status]
    if len(told) != 1:
        failures.append("the run's end reached the bus as %d description changes of the status bar, not 1" % len(told))
    if w.status.description != line:
        failures.append("the status bar's description is %r, not the finished line %r" % (w.status.description, line))
    for row, reason in enumerate(REASONS):
        shown = cell(w, row, 2)
        if (shown.description or "") != reason:
            failures.append("the Ping cell of %s (%r) has the description %r, not %r" % (REASON_HOSTS[row], shown.name, shown.description, reason))
    # The keyboard's way to the reason: the silent host's row, then Shift+F1.
    keyboard.key("Home", "Down")
    wait_pumping(lambda: w.selected_rows() == [1], SETTLE)
    keyboard.key("shift+F1")
    if not wait_pumping(lambda: REASONS[1] in texts_on_screen(window), SETTLE):
        failures.append("Shift+F1 on the row of %s shows no %r" % (SILENT_HOST, REASONS[1]))
    return failures


def check_keys(window, keyboard):
    """Home, End, Ctrl+A and the list's menu."""
    w = Window(window)
    failures = []
    if not wait_until(lambda: w.focused() == "Hosts", SETTLE):
        return ["at start the focus is on %s, not on the list" % w.focused()]
    last = len(CACHE_HOSTS) - 1
    every = list(range(last + 1))
    for keys, expected in (("End", [last]), ("Home", [0]), ("shift+End", every), ("End", [last]), ("ctrl+a", every)):
        keyboard.key(keys)
        got = wait_until(lambda: w.selected_rows() == expected and expected, SETTLE) or w.selected_rows()
        if got != expected:
            failures.append("%s selects rows %r, not %r" % (keys, got, expected))
    keyboard.key("Home")
    wait_until(lambda: w.selected_rows() == [0], SETTLE)

    # An open popup menu is no child of the application on the bus: it is found through the
    # focus its first item takes (Down), and read from that item's parent.
    def focused(kind):
        pump()
        for t, source, d in EVENTS:
            if t.startswith("object:state-changed:focused") and d == 1 and kind(role(source)):
                return source
        return None

    pump()
    del EVENTS[:]
    keyboard.key("shift+F10", "Down")
    item = wait_until(lambda: focused(lambda r: r == pyatspi.ROLE_MENU_ITEM), SETTLE)
    if item is None:
        return failures + ["Shift+F10 on the list opens no menu whose items take the focus"]
    items = [c.name.replace("&", "") for c in children(item.parent) if role(c) == pyatspi.ROLE_MENU_ITEM]
    if not items or not items[0].startswith("Copy") or not any(n.startswith("About Halvoran") for n in items):
        failures.append("the list's menu offers %r, not Copy then the About item" % items)
    del EVENTS[:]
    keyboard.key("Escape")
    # The menu is closed once the list has the focus back.
    if not wait_until(lambda: focused(lambda r: r != pyatspi.ROLE_MENU_ITEM), SETTLE):
        failures.append("Esc does not close the list's menu")
    return failures


def check_middle(window, keyboard):
    """Typing from a middle octet, a value over 255, one focus change per Tab. Enter is never
    pressed: nothing typed here is ever probed."""
    w = Window(window)
    failures = []
    keyboard.click(*w.centre(w.ping_range))
    if not wait_until(lambda: has_state(w.ping_range, pyatspi.STATE_CHECKED), SETTLE):
        return ["a click does not tick Ping range"]
    first_before = w.address(0)  # 127.0.0.1 from the cache file
    cases = [
        # field, octet clicked, keys after the click, expected
        (0, 1, [], "127.0.0.1", "127.127.0.0"),
        (1, 2, [], "10.1.2.3", "127.0.10.1"),
        (0, 0, ["Home", "Right"], "10.1.2.3", None),  # inside a full "127"
    ]
    for field, octet, moves, typed, expected in cases:
        if expected is None:
            expected = "127.1.2.3"
            start = w.address(field)
            if not start.startswith("127."):
                failures.append("%s shows %s before the caret case" % (("First address", "Last address")[field], start))
        keyboard.click(*w.centre(w.octets(field)[octet]))
        if not wait_until(lambda: w.focused() == ("First address", "Last address")[field], SETTLE):
            failures.append("a click on octet %d leaves the focus on %s" % (octet + 1, w.focused()))
            continue
        if moves:
            keyboard.key(*moves)
        keyboard.type_address(typed)
        shown = wait_until(lambda: w.address(field) == expected and expected, SETTLE) or w.address(field)
        if shown != expected:
            failures.append("octet %d of %s, then %s typed: %s, not %s" % (octet + 1, ("First address", "Last address")[field], typed, shown, expected))
    del first_before
    # Over 255: the octet shows 255, and the tool tip says why.
    keyboard.click(*w.centre(w.octets(1)[3]))
    wait_until(lambda: w.focused() == "Last address", SETTLE)
    keyboard.type_address("300")
    said = "300 is not a valid entry. Please specify a value between 0 and 255."
    if not wait_until(lambda: said in texts_on_screen(window), SETTLE):
        failures.append("typing 300 into an octet shows no %r" % said)
    if not wait_until(lambda: w.address(1).endswith(".255"), SETTLE):
        failures.append("typing 300 into the last octet gives %s" % w.address(1))
    # Tab from inside "First address": one focus change, straight to "Last address".
    keyboard.click(*w.centre(w.octets(0)[1]))
    wait_until(lambda: w.focused() == "First address", SETTLE)
    pump()
    del EVENTS[:]
    keyboard.key("Tab")
    target = w.octets(1)[0]
    wait_pumping(lambda: any(s == target and d == 1 for t, s, d in EVENTS if t.startswith("object:state-changed:focused")), SETTLE)
    gained = [s for t, s, d in EVENTS if t.startswith("object:state-changed:focused") and d == 1]
    if len(gained) != 1 or gained[0] != target:
        failures.append("Tab from octet 2 of First address gives %d focus events (%s), not one to Last address" % (len(gained), ", ".join(o.name for o in gained)))
    return failures


def ping_cells(w):
    table = w.list.queryTable()
    return [table.getAccessibleAt(row, 2).name or "" for row in range(table.nRows)]


def ping_button(w):
    ping = [b for b in w.buttons if b.name == "Ping!"]
    if not ping:
        raise CheckError("no Ping! button")
    return ping[0]


def select(w, keyboard, keys, expected):
    """keys typed into the list; whether they left exactly the rows expected selected."""
    keyboard.key(*keys)
    return wait_until(lambda: w.selected_rows() == expected, SETTLE)


def click_rows(w, keyboard, first, last):
    """A click on row first and a Shift+click on row last: the mouse's way to a selection, which
    the list has had from the start, so that this check is about runs and not about its keys."""
    keyboard.click(*w.centre(cell(w, first, 1)))
    if last != first:
        x, y = w.centre(cell(w, last, 1))
        keyboard.xdotool("keydown", "shift", "mousemove", str(x), str(y), "click", "1", "keyup", "shift")
    expected = list(range(first, last + 1))
    return wait_until(lambda: w.selected_rows() == expected, SETTLE)


def run_done(w, timeout):
    return wait_until(lambda: "Waiting : 0 " in (text_of(w.status) or ""), timeout)


def check_superseded(window, keyboard):
    """A run over every row superseded by one over the first row alone, before the silent rows
    time out. The last row has a result from an earlier run of its own; the middle one none."""
    w = Window(window)
    ping = ping_button(w)
    every = list(range(len(SUPERSEDED_HOSTS)))
    last = every[-1]
    if ping_cells(w) != [""] * len(every):
        return ["before any run the Ping cells read %r" % ping_cells(w)]
    # The earlier run: the last row alone, to its timeout.
    if not click_rows(w, keyboard, last, last):
        return ["a click on the last row selects rows %r" % w.selected_rows()]
    press_action(ping, "press")
    if not wait_until(lambda: ping_cells(w)[last] not in ("", "Waiting...") and run_done(w, 0.1), WAIT):
        return ["the run over the last row did not end: Ping cells %r, status %r" % (ping_cells(w), text_of(w.status))]
    before = ping_cells(w)
    # The first run over every row, and before its silent rows time out, the second over one.
    if not click_rows(w, keyboard, 0, last):
        return ["a click on the first row and a Shift+click on the last select rows %r" % w.selected_rows()]
    press_action(ping, "press")
    started = time.monotonic()
    if not wait_until(lambda: "Waiting..." in ping_cells(w), SETTLE):
        return ["the run over every row shows no Waiting...: %r" % ping_cells(w)]
    if not click_rows(w, keyboard, 0, 0):
        return ["a click on the first row selects rows %r" % w.selected_rows()]
    press_action(ping, "press")
    pressed = time.monotonic() - started
    if pressed >= SUPERSEDED_TIMEOUT / 1000.0:
        return ["the second press came %.1f s after the first, after the silent rows' timeout" % pressed]
    # Both runs' timeouts, with a second to spare, then every row has its final text.
    time.sleep(max(0.0, started + 2 * SUPERSEDED_TIMEOUT / 1000.0 + 1.0 - time.monotonic()))
    failures = []
    shown = ping_cells(w)
    for row, text in enumerate(shown):
        if text == "Waiting...":
            failures.append("row %d (%s) still shows Waiting... after both runs' timeouts" % (row + 1, SUPERSEDED_HOSTS[row]))
    if shown[0] in ("", "Waiting...", "-"):
        failures.append("the answering first row shows %r after the second run" % shown[0])
    for row in every[1:]:
        if shown[row] != before[row]:
            failures.append("row %d (%s), left out of the second run, shows %r, not %r as before the first" % (row + 1, SUPERSEDED_HOSTS[row], shown[row], before[row]))
    if not run_done(w, 0.1):
        failures.append("the status line shows %r, not Waiting : 0" % text_of(w.status))
    return failures


def clipboard(keyboard):
    completed = subprocess.run(
        ["xclip", "-o", "-selection", "clipboard"], env=keyboard.env, capture_output=True, text=True, timeout=WAIT
    )
    return completed.stdout if completed.returncode == 0 else ""


def check_copy(window, keyboard):
    """A run over an answering and a silent host, then Ctrl+A, Ctrl+C: the clipboard's lines."""
    if not shutil.which("xclip"):
        skip("xclip is not installed (dev.sh installs it)")
    w = Window(window)
    press_action(ping_button(w), "press")
    if not wait_until(lambda: "Waiting..." not in ping_cells(w) and "" not in ping_cells(w) and run_done(w, 0.1), WAIT):
        return ["the run did not end: Ping cells %r, status %r" % (ping_cells(w), text_of(w.status))]
    shown = ping_cells(w)
    keyboard.click(*w.centre(cell(w, 0, 1)))
    if not select(w, keyboard, ["ctrl+a"], list(range(len(COPY_HOSTS)))):
        return ["Ctrl+A selects rows %r, not every row" % w.selected_rows()]
    keyboard.key("ctrl+c")
    expected = ["N\tIP\tPing\tReason"] + [
        "%d\t%s\t%s\t%s" % (row + 1, host, shown[row], reason)
        for row, (host, reason) in enumerate(zip(COPY_HOSTS, ["", "No answer within %d ms" % REASON_TIMEOUT]))
    ]
    got = wait_until(lambda: clipboard(keyboard).splitlines() == expected and expected, SETTLE) or clipboard(keyboard).splitlines()
    if got != expected:
        return ["Ctrl+C on every row puts %r on the clipboard, not %r" % (got, expected)]
    return []


def tool_tips(window):
    """The texts of the program's windows other than the main window (tool tips among them)."""
    said = []
    for top in children(window.getApplication()):
        if top == window:
            continue
        for obj in [top] + list(walk(top)):
            said += [obj.name or "", text_of(obj) or ""]
    return said


def check_ipv6(window, keyboard):
    """IPv6 hosts of the cache file, probed by a run started with keys."""
    w = Window(window)
    if w.rows() != IPV6_HOSTS:
        return ["the IP column reads %r before the run, not %r" % (w.rows(), IPV6_HOSTS)]
    if not wait_until(lambda: w.focused() == "Hosts", SETTLE):
        return ["the list does not have the focus at start: %s" % w.focused()]
    keyboard.key("Tab")
    if not wait_until(lambda: w.focused() == "Ping!", SETTLE):
        return ["Tab from the list leads to %s, not Ping!" % w.focused()]
    keyboard.key("space")
    every = len(IPV6_HOSTS)
    if not wait_until(lambda: "" not in ping_cells(w) and "Waiting..." not in ping_cells(w) and run_done(w, 0.1), WAIT):
        return ["the run did not end: Ping cells %r, status %r" % (ping_cells(w), text_of(w.status))]
    failures = []
    shown = ping_cells(w)
    for row, host in enumerate(IPV6_HOSTS):
        if shown[row] == "-" or not (shown[row] == "<10" or shown[row].isdigit()):
            failures.append("the row of %s shows %r in its Ping cell, not an answer's time (%r)" % (host, shown[row], cell(w, row, 2).description))
    expected = "Pinged : %-5d    Waiting : 0        Ok : %-5d    Failed : 0    " % (every, every)
    if text_of(w.status) != expected:
        failures.append("the status line reads %r, not %r" % (text_of(w.status), expected))
    if w.rows() != IPV6_HOSTS:
        failures.append("the IP column reads %r after the run, not %r" % (w.rows(), IPV6_HOSTS))
    # The written-out address is wider than the column: the pointer on it shows it whole.
    keyboard.xdotool("mousemove", *[str(v) for v in w.centre(cell(w, every - 1, 1))])
    if not wait_pumping(lambda: IPV6_LONG in tool_tips(window), SETTLE * 2):
        failures.append("the pointer on %s shows no tool tip with it whole" % IPV6_LONG)
    return failures


def check_ipv6mix(window, keyboard):
    """IPv6 hosts of several kinds in one run: rows, reasons and the status line's counts."""
    w = Window(window)
    if w.rows() != MIX_HOSTS:
        return ["the IP column reads %r before the run, not %r" % (w.rows(), MIX_HOSTS)]
    press_action(ping_button(w), "press")
    every = len(MIX_HOSTS)
    if not wait_until(lambda: "" not in ping_cells(w) and "Waiting..." not in ping_cells(w) and run_done(w, 0.1), WAIT):
        return ["the run did not end: Ping cells %r, status %r" % (ping_cells(w), text_of(w.status))]
    failures = []
    shown = ping_cells(w)
    for row, host in enumerate(MIX_HOSTS):
        answered = shown[row] == "<10" or shown[row].isdigit()
        if answered != (MIX_REASONS[row] == ""):
            failures.append("the row of %s shows %r in its Ping cell (%r)" % (host, shown[row], cell(w, row, 2).description))
        if (cell(w, row, 2).description or "") != MIX_REASONS[row]:
            failures.append("the Ping cell of %s has the description %r, not %r" % (host, cell(w, row, 2).description, MIX_REASONS[row]))
    failed = len([r for r in MIX_REASONS if r])
    expected = "Pinged : %-5d    Waiting : 0        Ok : %-5d    Failed : %-5d" % (every, every - failed, failed)
    if text_of(w.status) != expected:
        failures.append("the status line reads %r, not %r" % (text_of(w.status), expected))
    if w.rows() != MIX_HOSTS:
        failures.append("the IP column reads %r after the run, not %r" % (w.rows(), MIX_HOSTS))
    keyboard.xdotool("mousemove", *[str(v) for v in w.centre(cell(w, 3, 1))])
    if not wait_pumping(lambda: MIX_LONG in tool_tips(window), SETTLE * 2):
        failures.append("the pointer on %s shows no tool tip with it whole" % MIX_LONG)
    return failures


def boxes_saying(window, text):
    """The program's top-level windows other than the main one whose texts hold text."""
    found = []
    for top in children(window.getApplication()):
        if top == window:
            continue
        if any(text in (obj.name or "") or text in (text_of(obj) or "") for obj in [top] + list(walk(top))):
            found.append(top)
    return found


def check_ipv6off(window, keyboard):
    """IPv6 turned off: IPv4 rows as ever, the IPv6 rows fail, why is said once."""
    w = Window(window)
    ping = ping_button(w)
    press_action(ping, "press")
    if not wait_until(lambda: "" not in ping_cells(w) and "Waiting..." not in ping_cells(w) and run_done(w, 0.1), WAIT):
        return ["the run did not end: Ping cells %r, status %r" % (ping_cells(w), text_of(w.status))]
    failures = []
    shown = ping_cells(w)
    if not (shown[0] == "<10" or shown[0].isdigit()):
        failures.append("127.0.0.1 shows %r, not an answer's time" % shown[0])
    if shown[1:] != ["-", "-"]:
        failures.append("the IPv6 rows show %r, not -" % shown[1:])
    expected = "Pinged : 3        Waiting : 0        Ok : 1        Failed : 2    "
    if text_of(w.status) != expected:
        failures.append("the status line reads %r, not %r" % (text_of(w.status), expected))
    if not wait_pumping(lambda: len(boxes_saying(window, OFF_REASON)) == 1, SETTLE * 2):
        return failures + ["%d windows say %r after the run, not 1" % (len(boxes_saying(window, OFF_REASON)), OFF_REASON)]
    keyboard.key("Escape")
    if not wait_pumping(lambda: not boxes_saying(window, OFF_REASON), SETTLE):
        return failures + ["Escape does not close the box that says why"]
    press_action(ping, "press")
    run_done(w, WAIT)
    wait_pumping(lambda: boxes_saying(window, OFF_REASON), SETTLE)
    if boxes_saying(window, OFF_REASON):
        failures.append("a second run says %r again" % OFF_REASON)
    return failures


CHECKS = {
    "names": (check_names, True),
    "hint": (check_hint, False),
    "tab": (check_tab, True),
    "typing": (check_typing, True),
    "toggle": (check_toggle, True),
    "reason": (check_reason, True),
    "keys": (check_keys, True),
    "middle": (check_middle, True),
    "superseded": (check_superseded, True),
    "copy": (check_copy, True),
    "ipv6": (check_ipv6, True),
    "ipv6mix": (check_ipv6mix, True),
    "ipv6off": (check_ipv6off, True),
}


def run_inside(args, folder):
    # A /tmp of the check's own: the X server's lock file and socket, the buses' sockets and the
    # program's folder are nobody else's, and nobody else's are touched.
    # The X server keeps its compiled keymaps in /var/lib/xkb under its display's number, which
    # is the same in every check: that folder is the check's own too.
    binds = [(folder, "/tmp")]
    if os.path.isdir("/var/lib/xkb"):
        os.mkdir(os.path.join(folder, "xkb"))
        binds.insert(0, (os.path.join(folder, "xkb"), "/var/lib/xkb"))
    for source, target in binds:
        mounted = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True)
        if mounted.returncode != 0:
            print("FAIL %s: cannot give the check a %s of its own: %s" % (args.check, target, mounted.stderr.strip()))
            return 1
    # The check's names, from files of its own bound over the machine's.
    for name, text in NAME_FILES.get(args.check, {}).items():
        path = os.path.join("/tmp", "etc-" + name)  # the folder, bound there above
        with open(path, "w") as names:
            names.write(text)
        mounted = subprocess.run(["mount", "--bind", path, "/etc/" + name], capture_output=True, text=True)
        if mounted.returncode != 0:
            print("FAIL %s: cannot give the check a /etc/%s of its own: %s" % (args.check, name, mounted.stderr.strip()))
            return 1
    # Loopback up in the network namespace of the check's own; no other link exists in it.
    subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True)
    silent = SILENT_HOSTS.get(args.check)
    if silent:
        for host in silent:
            if not host.startswith("127."):
                print("FAIL %s: %s is not a loopback address" % (args.check, host))
                return 1
        rules = (
            "table ip halvoran_check {\n chain input {\n  type filter hook input priority 0;\n"
            "  ip daddr { %s } icmp type echo-request drop\n }\n}\n" % ", ".join(silent)
        )
        dropped = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True)
        if dropped.returncode != 0:
            print("FAIL %s: cannot make %s silent: %s" % (args.check, ", ".join(silent), dropped.stderr.strip()))
            return 1
    for command in LINK_SETUP.get(args.check, []):
        made = subprocess.run(command, capture_output=True, text=True)
        if made.returncode != 0:
            print("FAIL %s: %s: %s" % (args.check, " ".join(command), made.stderr.strip()))
            return 1
    silent6 = SILENT_HOSTS6.get(args.check)
    if silent6:
        for host in silent6:
            if not host.startswith("fd00:a1:"):
                print("FAIL %s: %s is not an address of the check's own link" % (args.check, host))
                return 1
        rules = (
            "table ip6 halvoran_check6 {\n chain input {\n  type filter hook input priority 0;\n"
            "  ip6 daddr { %s } icmpv6 type echo-request drop\n }\n}\n" % ", ".join(silent6)
        )
        dropped = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True)
        if dropped.returncode != 0:
            print("FAIL %s: cannot make %s silent: %s" % (args.check, ", ".join(silent6), dropped.stderr.strip()))
            return 1
    check = CHECKS[args.check][0]
    session = Session()
    try:
        session.start_x()
        session.start_bus()
        import_atspi()
        # Start the accessibility bus before the program, so that it finds the bus at start.
        pyatspi.Registry.getDesktop(0).childCount
        listen()
        session.start_program()
        pid = session.app_process.pid
        window = wait_until(lambda: find_window(pid) if session.app_process.poll() is None else "gone", WAIT)
        if window == "gone" or window is None:
            raise CheckError(
                "the window did not appear on the accessibility bus within %d s\n%s" % (WAIT, session.program_log())
            )
        keyboard = Keyboard(session.env)
        keyboard.focus_window()
        failures = check(window, keyboard)
        if session.app_process.poll() is not None:
            failures.append("the program ended during the check\n" + session.program_log())
    except CheckError as error:
        failures = [str(error)]
    finally:
        session.close()
    for failure in failures:
        print("FAIL %s: %s" % (args.check, failure))
    if not failures:
        print("PASS %s" % args.check)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the built halvoran")
    parser.add_argument("check", choices=sorted(CHECKS))
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool", "dbus-daemon"):
        if not shutil.which(tool):
            skip("%s is not installed (dev.sh installs xvfb, xdotool, dbus-x11)" % tool)
    folder = os.environ.get(INSIDE)
    if not folder:
        return enter_namespaces(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return run_inside(args, folder)


if __name__ == "__main__":
    sys.exit(main())
