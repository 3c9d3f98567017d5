"""Where plug-in files are: the search path and the .so files under it."""
import os
import re
import sys

# The VST 2 folders of each platform (sys.platform), searched when neither
# VST_PATH nor LXVST_PATH is set; %NAME% is the environment variable. Only
# Linux plug-ins are hosted today (docs/platforms.md).
PLATFORM_FOLDERS = {
    "linux": ("~/.vst", "~/.lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst",
              "/usr/lib/vst", "/usr/lib/lxvst"),
    "win32": ("%ProgramFiles%\\VSTPlugins", "%ProgramFiles%\\Steinberg\\VSTPlugins",
              "%CommonProgramFiles%\\VST2", "%CommonProgramFiles%\\Steinberg\\VST2"),
    "darwin": ("~/Library/Audio/Plug-Ins/VST", "/Library/Audio/Plug-Ins/VST"),
}
DEFAULT_FOLDERS = PLATFORM_FOLDERS.get(sys.platform, PLATFORM_FOLDERS["linux"])
PATH_VARIABLES = ("VST_PATH", "LXVST_PATH")
SUFFIX = ".so"


def _expanded(folder, environ):
    """`folder` with its %NAME% parts from `environ`, names in any case as
    on Windows (left as they are when unset)."""
    values = {name.upper(): value for name, value in environ.items()}
    return re.sub(r"%(\w+)%", lambda m: values.get(m.group(1).upper(), m.group(0)), folder)


def search_path(environ=None, system=None):
    """Folders to search, in order, without repeats: those of VST_PATH and
    LXVST_PATH (os.pathsep-separated) when either is set, else the default
    folders of the platform `system` (default: this one)."""
    environ = os.environ if environ is None else environ
    folders = []
    for variable in PATH_VARIABLES:
        folders += [f for f in environ.get(variable, "").split(os.pathsep) if f]
    if not any(environ.get(v) for v in PATH_VARIABLES):
        defaults = DEFAULT_FOLDERS if system is None else PLATFORM_FOLDERS[system]
        folders = [_expanded(f, environ) for f in defaults]
    out = []
    for folder in folders:
        folder = os.path.abspath(os.path.expanduser(folder))
        if folder not in out:
            out.append(folder)
    return out


def plugin_files(roots):
    """(files, missing): files is a sorted list of (path as found, real path)
    of every .so file under the roots, one per real path; a root may also
    be a .so file itself. Symbolic links are followed, each folder is
    entered once (no loops); broken links are skipped. missing lists the
    roots that do not exist."""
    found = {}
    missing = []
    seen_folders = set()
    for root in roots:
        root = os.path.abspath(os.path.expanduser(root))
        if os.path.isfile(root):
            _add(found, root)
        elif os.path.isdir(root):
            _walk(root, found, seen_folders)
        else:
            missing.append(root)
    files = sorted(((as_found, real) for real, as_found in found.items()), key=lambda f: f[0])
    return files, missing


def _walk(root, found, seen_folders):
    for folder, subfolders, names in os.walk(root, followlinks=True):
        try:
            st = os.stat(folder)
        except OSError:
            subfolders[:] = []
            continue
        if (st.st_dev, st.st_ino) in seen_folders:
            subfolders[:] = []  # entered already, through another name
            continue
        seen_folders.add((st.st_dev, st.st_ino))
        subfolders.sort()
        for name in sorted(names):
            if name.endswith(SUFFIX):
                _add(found, os.path.join(folder, name))


def _add(found, path):
    real = os.path.realpath(path)
    if os.path.isfile(real) and real not in found:
        found[real] = path


def under(path, roots):
    """True when `path` is one of the roots or lies below one of them."""
    for root in roots:
        root = os.path.abspath(os.path.expanduser(root))
        for prefix in {root, os.path.realpath(root)}:
            if path == prefix or path.startswith(prefix.rstrip(os.sep) + os.sep):
                return True
    return False
