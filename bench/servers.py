"""The servers under measurement: ours on port 80 and its peers on other loopback ports.

Each lives in a folder of its own under the run's temporary folder, with its generated
configuration, its logs and its console output; nothing outside that folder is read or
written, apart from the executables themselves.
"""

import os
import shutil
import signal
import socket
import subprocess

import processes

HOST = "127.0.0.1"
LISTENING_LINE = b"Info: listening for socket connections..."
START_SECONDS = 30


def port_answers(port):
    """True when something accepts a connection on port of loopback."""
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def write_webroot(root, files):
    """Makes root/webroot holding files (name: bytes); returns its path."""
    webroot = os.path.join(root, "webroot")
    os.makedirs(webroot)
    for name, content in files.items():
        with open(os.path.join(webroot, name), "wb") as file:
            file.write(content)
    return webroot


class Server:
    """What the harness needs of every server: a name, a port and its process ids."""

    name = ""
    root = ""
    port = 0
    process = None
    # Goes in front of the command line (for example a taskset call that confines it).
    launcher = ()
    # How many connections it can hold at once, when its configuration bounds them.
    connection_capacity = None

    def start_listening(self, command):
        """Starts a peer with its output in root and waits until its port answers."""
        self.process = processes.start(list(self.launcher) + command,
                                       os.path.join(self.root, "stdout.txt"),
                                       os.path.join(self.root, "stderr.txt"))
        processes.wait_for(lambda: port_answers(self.port) or self.process.poll() is not None,
                           START_SECONDS, self.name)
        if self.process.poll() is not None:
            raise RuntimeError(self.name + " ended at start; see " + self.root)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def url(self, path):
        return "http://{}:{}{}".format(HOST, self.port, path)

    def pids(self):
        """The process ids whose memory and time count for this server."""
        if self.process is None or self.process.poll() is not None:
            return []
        return [self.process.pid]

    def resident_kib(self, field="VmRSS"):
        return sum(processes.status_field(pid, field) for pid in self.pids())

    def reset_peak_memory(self):
        for pid in self.pids():
            processes.reset_peak_memory(pid)

    def cpu_seconds(self):
        return sum(processes.cpu_seconds(pid) for pid in self.pids())

    def thread_run_seconds(self):
        return sum(processes.thread_run_seconds(pid) for pid in self.pids())

    def open_descriptors(self):
        return sum(processes.open_descriptors(pid) for pid in self.pids())

    def stop(self):
        if self.process is not None:
            processes.terminate(self.process)


class OurServer(Server):
    """Our server in root/bin, serving root/webroot, its console output in root/console.txt.

    launcher goes in front of the command line (for example a prlimit call). Every copy
    listens on port 80, so two copies must never run at once.
    """

    def __init__(self, executable, root, webroot_files, launcher=(), name="ours"):
        self.name = name
        self.port = 80
        self.root = root
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        self.executable = os.path.join(self.bin, os.path.basename(executable))
        shutil.copy2(executable, self.executable)
        self.webroot = write_webroot(root, webroot_files)
        self.launcher = list(launcher)
        self.console_path = os.path.join(root, "console.txt")
        self.errors_path = os.path.join(root, "errors.txt")
        self.exit_status = None

    def start(self):
        self.process = processes.start(self.launcher + [self.executable], self.console_path,
                                       self.errors_path, stdin=subprocess.PIPE, cwd=self.root)
        processes.wait_for(lambda: self.accept_announcements() >= 1 or
                           self.process.poll() is not None, START_SECONDS, "our server")
        if self.process.poll() is not None:
            raise RuntimeError("our server ended at start: " + self.errors())
        return self

    def accept_announcements(self):
        """How many times the console says the server waits for a connection."""
        with open(self.console_path, "rb") as file:
            return file.read().count(LISTENING_LINE)

    def errors(self):
        with open(self.errors_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def stop(self):
        """Presses Enter and waits; kills the process only when it does not end by itself."""
        if self.process is None or self.process.poll() is not None:
            return
        try:
            self.process.stdin.write(b"\n")
            self.process.stdin.flush()
            self.exit_status = self.process.wait(timeout=processes.STOP_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            processes.terminate(self.process, signal.SIGKILL)
        finally:
            self.process.stdin.close()


class NginxServer(Server):
    """nginx with workers worker processes, its prefix, configuration and logs in root.

    With reuseport each worker has a listening socket of its own on the port, and the
    system spreads the connections over them. connections is each worker's
    worker_connections, open_files its descriptor limit.
    """

    def __init__(self, name, workers, port, root, webroot, open_files, reuseport=False,
                 launcher=(), connections=20000):
        self.name = name
        self.port = port
        self.root = root
        self.launcher = list(launcher)
        os.makedirs(os.path.join(root, "temp"))
        self.config_path = os.path.join(root, "nginx.conf")
        with open(self.config_path, "w") as file:
            file.write(NGINX_CONFIG.format(workers=workers, root=root, port=port,
                                           webroot=webroot, open_files=open_files,
                                           connections=connections,
                                           listen_options=" reuseport" if reuseport else ""))

    def start(self):
        command = ["nginx", "-p", self.root + "/", "-e", os.path.join(self.root, "error.log"),
                   "-c", self.config_path, "-g", "daemon off; master_process on;"]
        return self.start_listening(command)

    def pids(self):
        if self.process is None or self.process.poll() is not None:
            return []
        return [self.process.pid] + processes.children_of(self.process.pid)

    def stop(self):
        if self.process is None:
            return
        workers = processes.children_of(self.process.pid)
        processes.terminate(self.process, signal.SIGTERM)
        for pid in workers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class LighttpdServer(Server):
    """lighttpd in the foreground, its configuration and logs in root."""

    def __init__(self, port, root, webroot, open_files, launcher=()):
        self.name = "lighttpd"
        self.port = port
        self.root = root
        self.launcher = list(launcher)
        # lighttpd allows connections for at most half of its descriptors, and keeps a few
        # descriptors for itself.
        self.connection_capacity = open_files // 2 - 16
        os.makedirs(root, exist_ok=True)
        self.config_path = os.path.join(root, "lighttpd.conf")
        with open(self.config_path, "w") as file:
            file.write(LIGHTTPD_CONFIG.format(root=root, port=port, webroot=webroot,
                                              open_files=open_files,
                                              max_connections=self.connection_capacity))

    def start(self):
        command = ["lighttpd", "-D", "-f", self.config_path]
        return self.start_listening(command)


# A static-file setup as a user would write it: access log on, sendfile on, by default room
# for the ten thousand idle connections of the load section (open_files is the harness's own
# hard limit, which an unprivileged run cannot exceed).
NGINX_CONFIG = """\
worker_processes {workers};
pid {root}/nginx.pid;
error_log {root}/error.log warn;
worker_rlimit_nofile {open_files};
events {{
    worker_connections {connections};
}}
http {{
    types {{
        application/octet-stream bin;
        text/html html;
    }}
    default_type application/octet-stream;
    access_log {root}/access.log;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path {root}/temp/body;
    proxy_temp_path {root}/temp/proxy;
    fastcgi_temp_path {root}/temp/fastcgi;
    uwsgi_temp_path {root}/temp/uwsgi;
    scgi_temp_path {root}/temp/scgi;
    server {{
        listen 127.0.0.1:{port}{listen_options};
        root {webroot};
    }}
}}
"""

LIGHTTPD_CONFIG = """\
server.modules = ("mod_accesslog")
server.document-root = "{webroot}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{root}/error.log"
accesslog.filename = "{root}/access.log"
server.max-fds = {open_files}
server.max-connections = {max_connections}
mimetype.assign = (".bin" => "application/octet-stream", ".html" => "text/html")
"""
