"""Every key a job may hold, declared once, as data: its name, the type and
default the reference shows, its meaning, and the check of its values. The
renderer, the batch runner, the validator and the reference text read it."""
import functools

from .._effect_rack_native import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE
from . import values
from .values import MAX_JOB_CHANNELS

# The chain entry that normalisation adjusts unless "normalize" › "limiter" names another.
LIMITER_KEY = "FabFilter Pro-L 2 (0)"


class Key:
    """One key of the job format. ``kind`` and ``default`` are the texts the
    reference shows; ``check`` judges a value (see :mod:`.values`). An object has
    either fixed ``keys`` (``unknown`` says whether a key not among them is a
    "warning" or an "error") or free member names, each holding ``members``."""

    def __init__(self, name, kind, default, meaning, check=None, keys=(), members=None,
                 unknown="warning", member_label=None):
        self.name, self.kind, self.default, self.meaning = name, kind, default, meaning
        self.check = check
        self.keys = {k.name: k for k in keys}
        self.members = members
        self.unknown = unknown
        self.member_label = member_label

    @property
    def is_object(self):
        return bool(self.keys) or self.members is not None

    @property
    def value(self):
        """The value an absent key takes: the reference's default read as
        JSON ("8" -> 8, "null" -> None); None where it is a text ("none",
        "required", "the defaults below")."""
        import json

        try:
            return json.loads(self.default)
        except ValueError:
            return None


def defaults(form):
    """{key: value an absent key takes} of an object of the format (RENDER,
    ENTRY...): the one place where the job's defaults come from."""
    return dict(_defaults(form))


@functools.lru_cache(maxsize=None)
def _defaults(form):
    return {name: key.value for name, key in form.keys.items() if not key.is_object}


SETTING = Key(
    "NAME", "object", "", "How to set one parameter, named as the plug-in reports it "
    "(`orvo-vst info PLUGIN` lists the names). Settings apply in file order.",
    keys=[
        Key("value", "number", "0.0",
            "The value to set: the normalised value (0..1) when \"normalized\" is true, else the "
            "value as the plug-in displays it (for example -20 for -20 dB). A setting with neither "
            "\"value\" nor \"automation\" but an unknown key (a typo such as \"valeu\") leaves the "
            "parameter as the plug-in has it.", values.number),
        Key("normalized", "boolean (or 1/0)", "true",
            "true: \"value\" is the normalised value, written directly. false: \"value\" is a "
            "displayed value, reached by searching the normalised range.", values.boolean),
        Key("fullscale", "number, not 0", "1.0",
            "For displayed values: the displayed value at the end of the parameter's range "
            "(30.0 for a gain of 0..30 dB, -60.0 for a threshold of 0..-60 dB); the search "
            "starts from value / fullscale.", values.fullscale),
        Key("l", "string", "\"dB\"", "Unit label of a displayed value; informative only.", values.string),
        Key("automation", "list of [time, value]", "none",
            "An envelope over the render: breakpoints in time order, values normalised (0..1) "
            "or, with \"normalized\": false, displayed values (each found once, before the "
            "render, as \"value\" would be). Before the first breakpoint its value holds, after "
            "the last the last. Sent at each breakpoint's sample and, along a ramp, every "
            "render › control_interval frames. A time must give a sample position within 64 bits.",
            values.automation),
        Key("time_unit", "\"seconds\", \"beats\" or \"samples\"", "\"seconds\"",
            "Unit of the automation's times; beats are quarter notes at render › bpm, or "
            "through the MIDI input's tempo map.", values.time_unit),
        Key("curve", "\"linear\", \"step\" or \"exponential\"", "\"linear\"",
            "How the automation moves between breakpoints a and b: a straight line; a held until "
            "b's time; or geometric, a x (b / a)^t, when both are above 0 (a straight line when "
            "either is 0).", values.curve),
    ])

SIDECHAIN = Key(
    "sidechain", "object", "none",
    "A second audio file (the key) fed to some of the plug-in's inputs, sample for sample in "
    "step with the main input; the key is delayed by the latency of the plug-ins before this "
    "one, padded with silence or cut to the main input's length, and must have its sample rate.",
    keys=[
        Key("file", "string", "required (or a batch manifest's \"sidechain\" column)",
            "The key's audio file; a relative path is taken from the job file's folder.", values.name),
        Key("inputs", "list of inputs", "required",
            "The plug-in inputs that take the key's channels, in order (a mono key feeds them all).",
            values.key_inputs),
    ], unknown="error")

ENTRY = Key(
    "ENTRY", "object", "", "One plug-in of the chain. The entry key is a free name (it names "
    "the entry in messages); the key \"%s\" marks the limiter that normalisation "
    "adjusts." % LIMITER_KEY,
    keys=[
        Key("path", "string", "\"\"", "File of the plug-in (a .so). A relative path is taken "
            "from the current folder, not the job file's.", values.string),
        Key("plugin", "string or integer", "none",
            "Instead of \"path\": the plug-in's name or unique id (four characters or an "
            "integer), found in the catalogue of `orvo-vst scan`; \"path\" wins when both are "
            "given.", values.plugin),
        Key("shell_uid", "integer", "-1",
            "Unique id of the plug-in to pick inside a shell plug-in; -1 picks none.", values.integer),
        Key("max_channels", "integer 1..%d" % MAX_JOB_CHANNELS, "8",
            "Most inputs or outputs the unit's own pointer arrays take when the Python API drives "
            "it (jobs allow at most %d); a file render gives a wider plug-in pointer arrays of its "
            "own size." % MAX_JOB_CHANNELS, values.channels),
        Key("preset", "string", "none",
            "An .fxp or .fxb preset file loaded right after the plug-in is made (a relative path "
            "is taken from the job file's folder).", values.name),
        Key("state", "string", "none",
            "A saved state (base64 of EffectUnit.get_state()), applied after \"preset\".", values.base64_state),
        Key("program", "integer >= 0", "none",
            "Program (built-in preset) number chosen after \"state\".", values.program),
        Key("params", "object", "{}",
            "Parameter name -> setting, applied after \"preset\", \"state\" and \"program\", in "
            "file order.", members=SETTING, member_label="NAME"),
        Key("inputs", "list of channels or null", "none",
            "Which signal channel feeds each plug-in input, in input order (null: silence; inputs "
            "past the list get silence). Without it the signal's channels feed the inputs from the "
            "first, repeated when the plug-in has more inputs.", values.input_map),
        Key("outputs", "list of outputs", "none",
            "Which plug-in outputs become the signal after the plug-in, in order. Without it every "
            "output goes on.", values.output_map),
        Key("upmix", "\"duplicate\", \"silence\" or null", "null",
            "Inputs beyond the signal's channels: \"duplicate\" repeats the signal's channels (a "
            "mono signal on every input; also what null does), \"silence\" leaves them silent.",
            values.upmix),
        Key("dual_mono", "boolean (or 1/0)", "false",
            "For a plug-in with fewer inputs than the signal has channels: run one instance per "
            "channel, each taking its channel on every input and giving its first output.",
            values.boolean),
        SIDECHAIN,
    ])

LIMITER = Key(
    "limiter", "object", "the defaults below",
    "Which chain entry normalisation adjusts, and its parameter names.",
    keys=[
        Key("entry", "string", "\"%s\"" % LIMITER_KEY, "Key of the limiter's entry in "
            "\"plugins_list\".", values.name),
        Key("gain", "string", "\"Gain\"", "Parameter raised (as a displayed value in dB) when the "
            "input is too quiet.", values.name),
        Key("output_level", "string", "\"Output Level\"", "Parameter lowered (as a displayed value "
            "in dB) when the input is too loud.", values.name),
        Key("bypass", "string or null", "\"Bypass\"", "Parameter set to 0.0 (bypass off) before a "
            "correction (null: the limiter has none).", values.name_or_null),
        Key("ceiling", "string or null", "null", "Parameter that receives \"true_peak\" (null: none).",
            values.name_or_null),
    ], unknown="error")

NORMALIZE = Key(
    "normalize", "object", "absent: no normalisation",
    "Bring the output toward a target level by adjusting the limiter entry once, from a "
    "measurement of the input.",
    keys=[
        Key("enable", "boolean (or 1/0)", "required",
            "Normalisation runs only when true.", values.boolean),
        Key("target_rms", "number, dB", "required unless target_lufs",
            "Target on the job level scale: the mean RMS of overlapping 10240-frame blocks "
            "(channels pooled) in dB, plus 5.25 dB; a full-scale sine reads +2.24.",
            values.number),
        Key("error_db", "number >= 0, dB", "required",
            "Tolerance: no correction when the measured level lies within target +/- error_db.",
            values.non_negative),
        Key("target_lufs", "number -70..0, LUFS", "none",
            "Integrated loudness target (ITU-R BS.1770); replaces the target_rms rule.",
            values.db_range(-70.0, 0.0, "LUFS")),
        Key("true_peak", "number -70..0, dBTP", "none",
            "True-peak ceiling handed to the limiter's \"ceiling\" parameter (which target_lufs "
            "jobs must name); an output above it is reported as missing the target.",
            values.db_range(-70.0, 0.0, "dBTP")),
        Key("passes", "integer >= 1", "1",
            "Renders at most this many times, correcting the gain by the measured miss.", values.passes),
        LIMITER,
    ], unknown="error")

RENDER = Key(
    "render", "object", "the defaults below", "How the file is rendered.",
    keys=[
        Key("compensate_latency", "boolean (or 1/0)", "true",
            "Drop the latency the plug-ins report, so the output lines up with the input.",
            values.boolean),
        Key("tail", "\"none\", \"auto\" or seconds", "\"none\"",
            "What follows the input's end: nothing, the plug-ins' reported tail (or until the "
            "output falls silent, at most 30 s), or this many seconds (at most a day).", values.tail),
        Key("bpm", "number > 0 or null", "null",
            "Tempo reported to plug-ins that ask for the transport (null: no transport).", values.bpm),
        Key("activate", "boolean (or 1/0)", "false",
            "Resume and start every plug-in before the first block, stop and suspend it after "
            "the last.", values.boolean),
        Key("sample_rate", "number %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate of a render whose input is a MIDI file, which has none of its own "
            "(null: 48000).", values.sample_rate),
        Key("midi_channels", "list of 1..16 or null", "null",
            "MIDI channels of a MIDI input that the instrument plays (null: all).", values.midi_channels),
        Key("output_rate", "integer Hz %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate of the output: the chain's output is converted to it (null: the input's "
            "rate, or a MIDI input's \"sample_rate\"). The output has exactly round(frames * "
            "output_rate / rate) frames and no added delay.", values.converted_rate),
        Key("process_rate", "integer Hz %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate the plug-ins run at: the input is converted to it and the output back "
            "to the input's rate, or to \"output_rate\" (null: the input's rate). Latency and "
            "tails count frames at this rate.", values.converted_rate),
        Key("src_quality", "\"qq\", \"lq\", \"mq\", \"hq\" or \"vhq\"", "\"vhq\"",
            "Quality of the sample-rate conversions (libsoxr's recipes, from quick cubic to very "
            "high).", values.src_quality),
        Key("control_interval", "integer 1..65536", "32",
            "Frames between two values sent along an automation ramp (the blocks are split "
            "there, so the result does not depend on the block size).", values.control_interval),
        Key("channels", "\"input\", \"chain\" or a number", "\"input\"",
            "Channels of the output file: as many as the input has, every channel the last plug-in "
            "gives, or the first N of them.", values.out_channels),
        Key("subtype", "subtype name or null", "null",
            "Sample format of the output: PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE, ... (null: the input's, "
            "or the container's usual one when it cannot hold it).", values.subtype),
        Key("dither", "\"none\" or \"tpdf\"", "\"none\"",
            "TPDF dither of one step at the final conversion to an integer output of 24 bits or fewer "
            "(other outputs are written without).", values.dither),
        Key("dither_seed", "integer >= 0", "0",
            "Seed of the dither's generator: the same seed gives the same output.", values.seed),
        Key("on_clip", "\"warn\" or \"error\"", "\"warn\"",
            "What output samples at or beyond full scale, and NaN or infinite ones, do: a warning "
            "naming their count and the first, or a failed render that leaves no output.", values.on_clip),
    ], unknown="error")

PLUGINS_LIST = Key(
    "plugins_list", "object", "required",
    "The chain: one entry per plug-in, processed in file order (the first entry gets the input).",
    members=ENTRY, member_label="ENTRY")

JOB = Key("job", "object", "", "A job file.", keys=[NORMALIZE, RENDER, PLUGINS_LIST])
