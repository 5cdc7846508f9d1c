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
    if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
        # A machine that has never fetched the package lists needs them first.
        subprocess.run(["apt-get", "update", "-qq"], env=env, check=True)
        subprocess.run(install, env=env, stdout=subprocess.DEVNULL, check=True)
    found = shutil.which(command) or shutil.which(command, path="/usr/sbin:/sbin")
    if not found:
        raise SystemExit(f"{package} is installed but {command} is not found")
    return found
