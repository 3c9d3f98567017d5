"""The job format, in parts: the values a key takes (:mod:`.values`), every
key a job may hold (:mod:`.schema`), the places and errors messages use
(:mod:`.errors`), reading and checking a job's JSON (:mod:`.checks`), the
typed, frozen job (:mod:`.model`), the entry test of chain building and its
messages (:mod:`.entries`) and the README's reference text
(:mod:`.reference`). :mod:`orvo_vst.jobfile` is its public face: import the
names from there.
"""
