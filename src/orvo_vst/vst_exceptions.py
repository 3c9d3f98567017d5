"""Exceptions raised by orvo_vst. Each carries one message text as its only
argument. :func:`closest` is the "did you mean" suggestion their messages give."""


def closest(name, known):
    """The known name closest to `name` (ignoring case), or None: what
    "did you mean" messages suggest."""
    import difflib

    by_lower = {str(k).lower(): k for k in known}
    found = difflib.get_close_matches(str(name).lower(), list(by_lower), n=1, cutoff=0.6)
    return by_lower[found[0]] if found else None


class UserError(Exception):
    """A mistake in what the user asked for (a job, a name, a file): its
    message says what is at fault and what to do; the command line prints
    it in one line."""


class EffectUnitLoadException(Exception):
    """A plug-in could not be loaded: missing file, loader error, no entry point,
    refused start or a record that is not a VST 2.x effect."""


class EffectRackChainException(Exception):
    """Chain streaming was refused: a plug-in of the chain has fewer inputs or
    outputs than the audio has channels."""


class VST_ChainWorkException(Exception):
    """A render job was refused: a plug-in of the job's chain has fewer inputs or
    outputs than the input file has channels."""


class ParameterNotFound(KeyError):
    """No parameter of the plug-in has this name. A KeyError whose only
    argument is the name asked for; its text names the closest names."""

    def __init__(self, name, plugin="", names=()):
        super().__init__(name)
        self.plugin = plugin
        self.names = list(names)

    def close_names(self):
        """The plug-in's names closest to the one asked for, best first: one
        that differs only in case, the job format's closest name, then others alike."""
        import difflib

        name = self.args[0] if self.args else ""
        if not isinstance(name, str):
            return []
        names = [str(n) for n in self.names]
        close = [n for n in names if n.casefold() == name.casefold()]
        close += [c for c in [closest(name, names)] if c is not None]
        close += difflib.get_close_matches(name, names, n=3, cutoff=0.5)
        return list(dict.fromkeys(close))[:3]

    def __str__(self):
        name = self.args[0] if self.args else ""
        text = "no parameter named %r" % (name,)
        if self.plugin:
            text += " in VST [%s]" % self.plugin
        if not isinstance(name, str):
            return text + ": give a parameter name (a str) or an index"
        close = self.close_names()
        if close:
            text += "; did you mean %s?" % ", ".join(repr(c) for c in close)
        elif self.names:
            text += "; its parameters are: %s" % ", ".join(repr(str(n)) for n in self.names[:12])
            if len(self.names) > 12:
                text += ", ... (%d in all)" % len(self.names)
        return text


__all__ = ["EffectUnitLoadException", "EffectRackChainException", "VST_ChainWorkException",
           "ParameterNotFound", "UserError", "closest"]
