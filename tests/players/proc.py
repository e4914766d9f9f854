"""What a test sees of a server process from /proc: its descriptors and
its resident memory."""


def fds(pid):
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0
