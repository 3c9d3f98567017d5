"""Subcommands of the command line, one module each.

Each module exposes ``register(subparsers)``, which adds its parser and sets
``func`` (called with the parsed arguments; a return value other than None is
the exit code). A module imports only argparse-level things at the top: what a
subcommand needs is imported inside its function, so ``orvo-vst info`` never
pays for what ``orvo-vst render`` uses.
"""

# Order of the subcommands in --help.
NAMES = ("render", "batch", "sweep", "info", "scan", "list", "validate", "preset", "measure", "demo", "help")
