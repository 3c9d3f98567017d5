"""The channel routes of one render: the plan of the entries' input and
output maps checked against the units and the file, dual-mono lanes made,
sidechain key files opened and checked."""
import os

__all__ = ["Routes", "Routing", "log_dropped"]


class Routing:
    """The routes of one render: the renderer's route per position (with the
    dual-mono lanes made and the key files opened) and the output's channels."""

    def __init__(self, routes, out_channels, files):
        self.routes, self.out_channels, self.files = routes, out_channels, files

    def close(self):
        for f in self.files:
            f.close()
        self.files = []


def log_dropped(logger, width, kept):
    """The INFO line saying which channels of the chain's last signal the output file drops."""
    if width > kept:
        logger.info("The chain gives %d channels; the output file keeps the first %d (channels %d..%d are "
                    "dropped; \"render\": {\"channels\": \"chain\"} keeps them all)"
                    % (width, kept, kept, width - 1))


class Routes:
    """The channel routes of a JobRender (its `entries`, `options`, `folder`, `logger`, `settings`)."""

    def channel_routes(self, chain, in_file, out_file):
        """The Routing of a render whose entries (or output) ask for channel
        routes: the plan checked against the units and the file, dual-mono lanes
        made, sidechain files opened and checked; what the output drops and how
        each key fits the input are logged at INFO."""
        from .._chain import plan_routes
        from ..jobfile import key_path
        from ..vst_exceptions import VST_ChainWorkException

        entries = self.entries or {}
        options = self.options
        keys = list(entries) or [None] * len(chain)
        listed = list(entries.values()) or [{}] * len(chain)
        plan = plan_routes(chain, listed, keys, in_file.channels, options.channels,
                           VST_ChainWorkException)
        if plan.out_channels != out_file.channels:
            raise ValueError("the output file has %d channels, but the chain's routes give %d: open it with %d"
                             % (out_file.channels, plan.out_channels, plan.out_channels))
        log_dropped(self.logger, plan.width, plan.out_channels)
        folder = self.folder or os.getcwd()
        routes, files = list(plan.routes), []
        try:
            for i, (unit, entry, key) in enumerate(zip(chain, listed, keys)):
                where = key_path(("plugins_list", key, "sidechain"))
                if plan.lanes[i]:
                    lanes = [unit] + [self.settings.unit_of(unit.host, unit.sample_rate, entry)
                                      for _ in range(plan.lanes[i] - 1)]
                    self.logger.info("VST [%s] runs as %d instances, one per channel (dual mono)"
                                     % (unit.name, len(lanes)))
                    routes[i] = ((), None, tuple(lanes), None)
                side = plan.sidechains[i]
                if side is None:
                    continue
                key_file = self.key_file(unit, side, where, folder, in_file, files)
                feed, chosen, _, _ = routes[i]
                routes[i] = (feed, chosen, None, key_file)
        except BaseException:
            for f in files:
                f.close()
            raise
        return Routing(routes, plan.out_channels, files)

    def key_file(self, unit, side, where, folder, in_file, files):
        """The sidechain key file of `unit` (its entry's `side`, named by
        `where`), opened (and put into `files`, closed by the caller) and
        checked against the input; how its length fits the input is logged."""
        from ..jobfile import JobError

        if not side.get("file"):
            raise JobError('%s: a sidechain needs its "file" (or a batch manifest\'s "sidechain" column)'
                           % where)
        path = os.path.join(folder, side["file"])
        from .._sndfile import AudioFileError, open_read

        try:
            key_file = open_read(path)
        except (OSError, AudioFileError) as exc:
            raise JobError("%s › file: cannot read the key file %s (%s): check the path (taken from the "
                           "job file's folder)" % (where, path, exc)) from None
        files.append(key_file)
        if unit.sample_rate != in_file.samplerate:
            raise JobError("%s: a sidechain is read at the input's rate, but render › process_rate runs "
                           "the plug-ins at %d Hz: leave process_rate out, or convert the input and the "
                           "key to that rate first" % (where, unit.sample_rate))
        if key_file.samplerate != in_file.samplerate:
            raise JobError("%s › file: the key file %s has a sample rate of %d Hz, the input %s %d Hz: "
                           "resample the key to the input's rate" % (where, path, key_file.samplerate,
                                                                     in_file.name, in_file.samplerate))
        main = in_file.frames - in_file.tell() if in_file.seekable() else -1
        if main >= 0 and key_file.frames != main:
            self.logger.info("Sidechain of VST [%s]: the key %s has %d frames, the input %d: %s"
                             % (unit.name, os.path.basename(path), key_file.frames, main,
                                "padded with silence" if key_file.frames < main
                                else "cut to the input's length"))
        return key_file
