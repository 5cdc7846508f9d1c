"""Installs a Debian package a benchmark needs when its command is missing,
the way tools/install-deps.sh does for the build's packages."""
import os
import shutil
import subprocess


def ensure_command(command: str, package: str) -> str:
    """The path of `command`, installing `package` first when it is not there."""
    found = shutil.which(command) or shutil.which(command, path="/usr/sbin:/sbin")
    if found:
        return found
    print(f"installing {package} ...", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package]
    # A server package would start its system service, which takes port 21 on
    # every address: the benches and the tests run servers of their own.
    policy = "/usr/sbin/policy-rc.d"
    guarded = not os.path.exists(policy)
    if guarded:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            # A machine that has never fetched the package lists needs them first.
            subprocess.run(["apt-get", "update", "-qq"], env=env, check=True)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL, check=True)
    finally:
        if guarded:
            os.remove(policy)
    found = shutil.which(command) or shutil.which(command, path="/usr/sbin:/sbin")
    if not found:
        raise SystemExit(f"{package} is installed but {command} is not found")
    return found
