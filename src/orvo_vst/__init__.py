"""orvo_vst: an offline host for VST 2.x audio plug-ins.

    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit
    from orvo_vst.render_job import RenderJob
"""
__version__ = "0.1.0"
