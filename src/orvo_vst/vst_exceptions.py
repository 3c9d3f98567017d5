"""Exceptions raised by orvo_vst. Each carries one message text as its only argument."""


class EffectUnitLoadException(Exception):
    """A plug-in could not be loaded: missing file, loader error, no entry point,
    refused start or a record that is not a VST 2.x effect."""


class EffectRackChainException(Exception):
    """Chain streaming was refused: a plug-in of the chain has fewer inputs or
    outputs than the audio has channels."""


class VST_ChainWorkException(Exception):
    """A render job was refused: a plug-in of the job's chain has fewer inputs or
    outputs than the input file has channels."""


__all__ = ["EffectUnitLoadException", "EffectRackChainException", "VST_ChainWorkException"]
