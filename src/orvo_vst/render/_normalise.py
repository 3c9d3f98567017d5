"""Normalisation of a render job: how far the input lies from the target, the
limiter settings that correct it, and the passes that check the output.

Two scales: ``"target_rms"`` is the job level (mean block RMS + 5.25 dB) and
keeps the original rule; ``"target_lufs"`` is integrated loudness (ITU-R
BS.1770). Either way the correction goes through the limiter entry: its gain
when the input is too quiet, its output level when too loud. Every
normalising render measures its output while writing it, and an output that
misses the target on its scale is reported as missed; with ``"passes"``
above 1 a render that misses the target is rendered again with the gain
corrected by the measured miss, and the closest output is kept.
"""
import math
import os

from ..jobfile import LIMITER, LIMITER_KEY, defaults

__all__ = ["Plan", "plan"]

# The limiter's parameters when "normalize" › "limiter" names none.
DEFAULT_NAMES = {key: name for key, name in defaults(LIMITER).items() if key != "entry"}
# The display value at the far end of the gain and output level parameters.
FULLSCALE_DB = 30.0
DEFAULT_ERROR_DB = 0.5
# The loudness gate's block: shorter inputs have no integrated loudness.
GATE_SECONDS = 0.4
# How far above "true_peak" a measured true peak may lie (the meter's own
# resolution) before the output counts as missing the ceiling.
TRUE_PEAK_MARGIN_DB = 0.05


class Plan:
    """What one normalising job does: the target on its scale, the limiter it
    adjusts and the correction in dB (None: render without correction)."""

    def __init__(self, normalize):
        self.lufs = "target_lufs" in normalize
        # The job level's keys are read (and missing ones fail) before anything is measured.
        self.target = float(normalize["target_lufs"] if self.lufs else normalize["target_rms"])
        self.error_db = float(normalize.get("error_db", DEFAULT_ERROR_DB) if self.lufs else normalize["error_db"])
        self.passes = int(normalize.get("passes", 1))
        self.true_peak = normalize.get("true_peak")
        limiter = normalize.get("limiter") or {}
        self.custom = "limiter" in normalize
        self.entry = limiter.get("entry", LIMITER_KEY)
        self.names = {key: limiter.get(key, default) for key, default in DEFAULT_NAMES.items()}
        self.scale = "LUFS" if self.lufs else "dB (job level)"
        self.input_level = self.change_db = None

    def measured(self, input_level):
        """The input's level: the correction follows (None when silent)."""
        self.input_level = input_level
        self.change_db = None if input_level == -math.inf else self.target - input_level

    def missed(self, level):
        """True when the output's level on the target's scale lies outside
        target +/- error_db (an input too quiet to be measured is not)."""
        return self.change_db is not None and not self.within(level)

    def misses(self, level, true_peak, passes):
        """What the kept output misses, one text each: the target (see missed)
        and the true-peak ceiling."""
        texts = []
        if self.missed(level):
            texts.append("Normalised output misses the target: %.2f %s wanted (+/- %.2f), %.2f %s reached "
                         "after %d pass(es)" % (self.target, self.scale, self.error_db, level, self.scale, passes))
        if self.true_peak is not None and true_peak > self.true_peak + TRUE_PEAK_MARGIN_DB:
            texts.append("Normalised output misses the true-peak ceiling: at most %.2f dBTP wanted, %.2f dBTP "
                         "reached (the limiter's %r parameter receives the ceiling: check that the limiter "
                         "holds it, and what follows it in the chain)"
                         % (self.true_peak, true_peak, self.names["ceiling"]))
        return texts

    def within(self, level):
        return self.target - self.error_db <= level <= self.target + self.error_db

    def needs_correction(self):
        return self.change_db is not None and not self.within(self.input_level)

    def output_level(self, loudness, levels):
        """The output's level on the target's scale, from the render's meters."""
        if self.lufs:
            return loudness["integrated"]
        rms = levels[0]
        return 20.0 * math.log10(rms) + 5.25 if rms > 0 else -math.inf

    def overrides(self, json_data, change_db, logger):
        """The settings that set the limiter for `change_db` (and the true-peak
        ceiling), as {entry key: {parameter name: setting}} for chain building
        to put over the job's own; the default limiter key missing only warns."""
        entry = (json_data.get("plugins_list") or {}).get(self.entry)
        if entry is None:
            logger.warning(
                "[ FabFilter Pro-L 2 ] as the first plugin in chain are not found! Normilize are [ DISABLED ]")
            return {}
        # A setting the entry has keeps its place and its other keys; one it
        # lacks is added after the entry's own.
        own = entry.get("params", {})
        names = self.names
        # Too quiet: raise the input gain; too loud: lower the output level.
        which = names["gain"] if change_db > 0 else names["output_level"]
        settings = {}
        if names["bypass"]:
            settings[names["bypass"]] = dict(own.get(names["bypass"], {}), value=0.0)
        settings[which] = dict(settings.get(which) or own.get(which, {}), value=change_db,
                               fullscale=FULLSCALE_DB if change_db > 0 else -FULLSCALE_DB, normalized=False)
        if self.true_peak is not None and names["ceiling"]:
            settings[names["ceiling"]] = {"value": float(self.true_peak), "normalized": False,
                                          "fullscale": -FULLSCALE_DB}
        return {self.entry: settings}

    def check_limiter(self, json_data, chain):
        """The limiter entry must have the parameters normalisation sets:
        ValueError listing the entry's parameter names otherwise."""
        keys = list(json_data["plugins_list"])
        if self.entry not in keys:
            return   # the default entry's absence was warned about
        unit = chain[keys.index(self.entry)]
        have = unit.parameters_indexes_dict
        wanted = [n for n in self.names.values() if n]
        missing = [n for n in wanted if n not in have]
        if missing:
            raise ValueError('normalize › limiter: VST [%s] of entry "%s" has no parameter %s; its '
                             "parameters are: %s" % (unit.name, self.entry,
                                                     ", ".join(repr(n) for n in missing),
                                                     ", ".join(repr(n) for n in have)))


def plan(runner, json_data, infilepath):
    """Measure the input on the target's scale and log what the job will do."""
    normalize = json_data["normalize"]
    logger = runner.logger
    logger.info("Normilize [ ENABLED ]")
    result = Plan(normalize)
    from ..midi import is_midi_file

    if is_midi_file(infilepath):
        # A MIDI input has no level before it is played: the first pass renders the
        # job as it stands, the next one corrects by the output's measured miss.
        result.change_db = 0.0
        result.passes = max(result.passes, 2)
        result.first_change, result.first_overrides = 0.0, {}
        logger.info("Normilize: '%s' is a MIDI file: its level is measured on the first pass's output"
                    % os.path.basename(infilepath))
        return result
    why = "is silent"
    if result.lufs:
        from ..loudness import measure

        found = measure(infilepath)
        level = found.integrated
        logger.info("Measured for '%s' - [ integrated loudness: %.2f LUFS ]"
                    % (os.path.basename(infilepath), level))
        if level == -math.inf and found.sample_peak != -math.inf:
            why = ("is %.3f s long, shorter than the 400 ms the loudness gate needs" % found.seconds
                   if found.seconds < GATE_SECONDS else "is quieter than the loudness gate's -70 LUFS")
    else:
        level = runner.rms_peak_measurment(infilepath)[1]
    result.measured(level)
    if result.change_db is None:
        logger.warning("Input '%s' %s: its level cannot be normalised, rendering "
                       "without correction" % (os.path.basename(infilepath), why))
    else:
        logger.info("Normilize [ COEFFICIENT ]: %.3f dB" % result.change_db)
    # The first pass's settings, made (and warned about) before the render starts.
    result.first_change = result.change_db if result.needs_correction() else 0.0
    result.first_overrides = result.overrides(json_data, result.first_change, logger) if result.first_change \
        else {}
    return result
