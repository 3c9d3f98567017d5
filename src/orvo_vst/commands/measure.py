"""orvo-vst measure FILE...: loudness (LUFS), peaks and the job's level of audio files."""
import json
import math
import os

from .._common import UserError

PLOT_HINT = 'pip install "orvo_vst[plot]"'

# (label, attribute, unit) of the table's rows.
ROWS = (
    ("integrated loudness", "integrated", "LUFS"),
    ("loudness range", "loudness_range", "LU"),
    ("true peak", "true_peak", "dBTP"),
    ("sample peak", "sample_peak", "dBFS"),
    ("momentary max", "momentary_max", "LUFS"),
    ("short-term max", "short_term_max", "LUFS"),
    ("RMS", "rms_dbfs", "dBFS"),
    ("job level (RMS + 5.25 dB)", "job_level", "dB"),
)


def measure_levels(path):
    """RenderJob.rms_peak_measurment of one file: (rms, rms dB, peak, peak dB)."""
    from ..render_job import RenderJob

    if not os.path.isfile(path):
        raise UserError("audio file not found: %s" % path)
    return RenderJob().rms_peak_measurment(path)


def print_levels(label, levels):
    """One line of the job's RMS scale and the peak, as the demo prints them."""
    rms, rms_db, peak, peak_db = levels
    print("%-7s RMS %7.2f dB (%.6f)   peak %7.2f dB (%.6f)" % (label, rms_db, rms, peak_db, peak))


def format_table(m):
    minutes, seconds = divmod(m.seconds, 60.0)
    lines = ["%s  (%d Hz, %d channel%s, %d:%06.3f)" % (m.path, m.sample_rate, m.channels,
                                                      "" if m.channels == 1 else "s", minutes, seconds)]
    for label, key, unit in ROWS:
        value = getattr(m, key)
        lines.append("  %-27s %8s %s" % (label, "%.2f" % value if math.isfinite(value) else "-inf", unit))
    return "\n".join(lines)


def plot(results, png):
    """Momentary and short-term loudness over time, one panel per file, with
    the integrated level and the true-peak maximum marked; saved to `png`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(results), 1, figsize=(10, 3.2 * len(results)), squeeze=False)
    for ax, m in zip(axes[:, 0], results):
        (tm, momentary), (ts, short_term) = m.momentary, m.short_term
        ax.plot(tm, momentary, lw=0.6, color="tab:blue", alpha=0.7, label="momentary (400 ms)")
        ax.plot(ts, short_term, lw=1.4, color="tab:orange", label="short-term (3 s)")
        if math.isfinite(m.integrated):
            ax.axhline(m.integrated, color="tab:green", ls="--", lw=1.2,
                       label="integrated %.1f LUFS" % m.integrated)
        if m.true_peak_seconds is not None:
            ax.axvline(m.true_peak_seconds, color="tab:red", ls=":", lw=1.2,
                       label="true-peak max %.2f dBTP at %.2f s" % (m.true_peak, m.true_peak_seconds))
        finite = [v for v in momentary + short_term if math.isfinite(v)]
        if finite:
            ax.set_ylim(max(min(finite), max(finite) - 60) - 3, max(finite) + 3)
        ax.set_xlim(0, max(m.seconds, 0.1))
        ax.set_title(os.path.basename(m.path))
        ax.set_xlabel("time (s)")
        ax.set_ylabel("loudness (LUFS)")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower right", fontsize="small")
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)


def run(args):
    import sys

    from ..loudness import measure

    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UserError("--plot needs matplotlib, which is not installed: %s" % PLOT_HINT) from None
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.path.isdir(folder):
            raise UserError("folder for the plot does not exist: %s" % folder)
    results, failed = [], 0
    for path in args.files:
        # A file that cannot be measured is reported and the others are measured all the same.
        try:
            if not os.path.isfile(path):
                raise UserError(("audio file not found: %s" if not os.path.isdir(path) else
                                 "%s is a folder: give audio files") % path)
            m = measure(path, series=bool(args.plot))
        except UserError as exc:
            failed += 1
            print("orvo-vst: error: %s" % exc, file=sys.stderr, flush=True)
            continue
        except (OSError, RuntimeError, ValueError) as exc:   # AudioFileError is a RuntimeError
            failed += 1
            print("orvo-vst: error: %s cannot be measured: %s" % (path, _reason(exc)), file=sys.stderr,
                  flush=True)
            continue
        if args.json:
            print(json.dumps(m.as_dict(), allow_nan=False), flush=True)
        else:
            print(("\n" if results else "") + format_table(m), flush=True)
        results.append(m)
    if args.plot and results:
        plot(results, args.plot)
        if not args.json:
            print("\nplot: %s" % args.plot)
        else:
            print("plot: %s" % args.plot, file=sys.stderr)
    if failed:
        return 1


def _reason(exc):
    text = getattr(exc, "error_string", None) or str(exc)
    return text if text else type(exc).__name__


def register(sub):
    p = sub.add_parser(
        "measure", help="loudness (LUFS), true peak and RMS of audio files",
        description="Measure audio files in one pass each: integrated loudness, loudness range, "
                    "momentary and short-term maxima (ITU-R BS.1770 / EBU R 128, in LUFS and LU), "
                    "true peak (dBTP) and sample peak (dBFS), the plain RMS of all samples (dBFS), "
                    "and the job level: what render jobs compare with \"target_rms\" (the mean of "
                    "the RMS of 10240-frame blocks in dB, plus 5.25 dB). Levels that cannot be "
                    "measured (silence, too short) read -inf. A file that cannot be read is reported "
                    "and the others are measured; the exit code is then 1.")
    p.add_argument("files", nargs="+", metavar="FILE", help="audio files (any format libsndfile reads)")
    p.add_argument("--json", action="store_true",
                   help="print one JSON object per file instead of the table (null for -inf)")
    p.add_argument("--plot", metavar="PNG",
                   help="also draw momentary and short-term loudness over time, the integrated level "
                        "and the true-peak maximum into the PNG file PNG, one panel per file "
                        "(needs matplotlib: %s)" % PLOT_HINT)
    p.set_defaults(func=run)
