"""The render of an open input (or a MIDI timeline) through a built chain into
an open output: what the chain renders from, the units activated around the
native render (``orvo_vst._render_native.render_file``), what it read and sent."""
__all__ = ["InputTruncatedError", "Processing"]

# A quiet tail ends once every channel stayed below -96 dBFS this long, at most this long.
QUIET_SECONDS, MAX_TAIL_SECONDS = 0.1, 30.0
# Latencies beyond this many seconds (or negative) are taken for a plug-in's mistake.
MAX_LATENCY_SECONDS = 10.0


class InputTruncatedError(ValueError):
    """An input file holds fewer frames than its header announces."""


class Processing:
    """The file render of a JobRender, which holds what it reads: `settings`,
    `logger`, `options`, `meters`, `timeline`, `entries`, `automation`, and
    `recorded`: whether what the render did is kept on it (`frames`,
    `latency`, `tail`, `rate`, `sent`, `clips`) for its result."""

    def process_file(self, chain, in_file, out_file):
        """Render an open input file through the chain into an open output file."""
        written, latency, tail_done, clips = self.process(chain, in_file, out_file)
        if self.recorded:
            self.frames, self.latency, self.tail = written, latency, tail_done
        else:
            # A job says what its output misses; a caller's own file is told here.
            from ._clips import NON_FINITE_ADVICE, clip_figures, non_finite_text

            text = non_finite_text(getattr(out_file, "name", "the output"), clip_figures(clips))
            if text is not None:
                self.logger.warning(text + ": " + NON_FINITE_ADVICE)

    def process(self, chain, in_file, out_file):
        """Render an open input file through the chain into an open output file
        with the render's options, feeding its meters with the output; returns
        (frames written, latency compensated, tail frames, clips)."""
        from .._chain import check_distinct

        channels, rate, midi, routing, in_file = self.source(chain, in_file, out_file)
        check_distinct(list(chain))
        tail, max_tail = tail_frames(chain, self.options.tail, rate)
        automated = self.automation if self.recorded else []
        sent = [] if automated and self.settings.keep_automation else None
        every = render_units(chain, routing)
        start = in_file.tell() if in_file is not None and in_file.seekable() else 0   # the render reads from here on
        written, latency, tail_done, clips = self.run_native(
            chain, every, routing, in_file, out_file, (channels, rate, midi, tail, max_tail), automated, sent)
        if self.recorded:
            self.rate = rate
            self.sent = sent_rows(automated, sent)
        if in_file is not None:
            # Input frames read: without a conversion, the frames written before the tail.
            converted = in_file.samplerate != rate or in_file.samplerate != out_file.samplerate
            read = in_file.tell() - start if converted and in_file.seekable() else written - tail_done
            self.check_input_read(in_file, start, read)
        if self.recorded:
            self.clips = clips
        if latency:
            self.logger.debug("Latency compensated: %d samples" % latency)
        if tail_done:
            self.logger.debug("Tail rendered: %d samples (%.3f s)" % (tail_done, tail_done / rate))
        return written, latency, tail_done, clips

    def source(self, chain, in_file, out_file):
        """What the chain renders from: (channels, rate the chain runs at, MIDI
        playback or None, channel routing or None, input file or None)."""
        from .._chain import check_channels, wants_routes
        from ..vst_exceptions import VST_ChainWorkException
        from ._routes import log_dropped

        options, timeline = self.options, self.timeline
        entries = self.entries if self.entries is not None else {}
        routing = None
        if timeline is None and wants_routes(list(entries.values()), options.channels):
            channels, midi = in_file.channels, None
            rate = options.process_rate or in_file.samplerate   # the rate the chain runs at
            routing = self.channel_routes(chain, in_file, out_file)
        elif timeline is None:
            if self.settings.channels_of is not None:
                channels = len(self.settings.channels_of(chain, in_file))
            else:
                channels = in_file.channels
                check_channels(chain, channels, VST_ChainWorkException)
            # The chain runs at the process rate; tails and latencies count its frames.
            rate = options.process_rate or in_file.samplerate
            midi = None
            if chain:
                log_dropped(self.logger, chain[-1].output_channels, channels)
        else:
            # The instrument plays the MIDI file over silence of its length (no
            # input file); the units after it take its outputs.
            channels, rate = out_file.channels, int(timeline.sample_rate)
            check_channels(chain[1:], channels, VST_ChainWorkException)
            midi = (timeline.events, timeline.end, None if options.bpm is not None else timeline.tempo, rate)
            in_file = None
        return channels, rate, midi, routing, in_file

    def run_native(self, chain, every, routing, in_file, out_file, shape, automated, sent):
        """Run the native render with every unit resumed and processing (when
        the options activate them), stopping and suspending them and closing the
        routing afterwards; `shape`: (channels, rate, MIDI playback, tail frames,
        most tail frames). Returns (written, latency, tail frames, clips)."""
        from .._render_native import render_file

        channels, rate, midi, tail, max_tail = shape
        options = self.options
        # Each unit's host: it answers the unit's requests natively during the
        # render when it is a plain EffectRack, and carries the transport.
        hosts = [unit.host for unit in every]
        activated = []
        try:
            if options.activate:
                for unit in every:
                    unit.resume()
                    activated.append(unit)
                    unit.start_process()
            extra = {} if routing is None else {"routes": routing.routes, "out_channels": routing.out_channels}
            return render_file(
                chain, in_file, out_file, channels, block_size(self.settings.buffer_size), self.settings.progress,
                compensate=options.compensate_latency, tail=tail, max_tail=max_tail,
                quiet_frames=int(QUIET_SECONDS * rate), max_latency=int(MAX_LATENCY_SECONDS * rate),
                logger=self.logger, hosts=hosts, bpm=options.bpm, meters=self.meters, midi=midi,
                automation=[(position, lanes) for position, _, _, lanes in automated] or None,
                control_interval=options.control_interval, sent=sent,
                dither=options.dither == "tpdf" and is_native(out_file),
                dither_seed=options.dither_seed,
                **rate_arguments(options, in_file, out_file), **extra)
        finally:
            for unit in reversed(activated):
                unit.stop_process()
                unit.suspend()
            if routing is not None:
                routing.close()

    def check_input_read(self, in_file, start, read):
        """An input that ends before the frames its header announces (a damaged
        or cut compressed file) fails the render, or with accept_truncated only
        warns, naming both figures. `read` frames were read from frame `start` on."""
        if not in_file.seekable() or start + read >= in_file.frames:
            return
        read, announced = start + read, in_file.frames
        text = ("input %s ends after %d of the %d frames its header announces (the file is damaged or cut short)"
                % (in_file.name, read, announced))
        if not self.settings.accept_truncated:
            raise InputTruncatedError(text + ": nothing was written; to render the frames that can be read, pass "
                                      "--accept-truncated (RenderJob(accept_truncated=True))")
        self.logger.warning(text + ": rendered the %d frames read, as accept_truncated asks" % read)


def tail_frames(chain, tail, rate):
    """(frames of tail, or -1 to render until quiet; at most this many frames)."""
    most = int(MAX_TAIL_SECONDS * rate)
    if tail == "none":
        return 0, 0
    if tail != "auto":
        return int(round(tail * rate)), 0
    sizes = [unit.tail_size for unit in chain]
    if any(size <= 0 for size in sizes):
        return -1, most          # a unit does not know its tail: listen for it
    return min(sum(size for size in sizes if size >= 2), most), 0


def render_units(chain, routing):
    """Every unit of the render in the renderer's order: a dual-mono
    position's lanes in its place."""
    return list(chain) if routing is None else [
        lane for unit, route in zip(chain, routing.routes)
        for lane in (route[2] if route is not None and route[2] else (unit,))]


def rate_arguments(options, in_file, out_file):
    """render_file's conversion arguments: the rate the plug-ins run at (a
    file input's; a MIDI input already plays at it), the output's rate (a
    file input's output keeps the input's unless "output_rate" is given, as
    it always did, whatever rate an output opened by the caller says) and
    the conversion quality."""
    if in_file is None:
        return dict(output_rate=out_file.samplerate, src_quality=options.src_quality)
    converts = options.process_rate or options.output_rate
    return dict(process_rate=options.process_rate or 0,
                output_rate=out_file.samplerate if converts else 0,
                src_quality=options.src_quality)


def sent_rows(automated, sent):
    """(entry, parameter name, index, positions, values) rows of what the
    render's automation sent (`sent`: render_file's per-unit columns)."""
    import array

    rows = []
    for position, (positions, indexes, values) in sent or ():
        _, key, names, _ = next(a for a in automated if a[0] == position)
        for index, name in names.items():
            chosen = [i for i, x in enumerate(indexes) if x == index]
            rows.append((key, name, index, array.array("q", (positions[i] for i in chosen)),
                         array.array("f", (values[i] for i in chosen))))
    return tuple(rows)


def is_native(file):
    from .._render_native import AudioFile

    return isinstance(file, AudioFile)


def block_size(buffer_size):
    """The job's block size as an int, checked before anything is sized with it."""
    import operator

    n = operator.index(buffer_size)
    if not 1 <= n <= 2 ** 31 - 1:
        raise ValueError("buffer_size must lie in 1..%d frames, not %d" % (2 ** 31 - 1, n))
    return n
