#!/usr/bin/env bash
# A Slurm job array that delivers an archive with quorlen-cli: task K of N
# takes the K-th of N equal parts of the sorted manifest. Every task reads
# and writes the same shared folder; each writes its own report, and
# `quorlen-cli merge-reports` joins them afterwards.
#
#   sbatch --array=1-8 deploy/slurm/quorlen-shards.sbatch
#
# Settings (environment, with these defaults):
#   QUORLEN_DATA      shared folder seen by every node        /shared/quorlen
#   QUORLEN_MANIFEST  one input path per line                 $QUORLEN_DATA/manifest.txt
#   QUORLEN_OUT       delivered files and reports             $QUORLEN_DATA/out
#   QUORLEN_RULE      ebu_r128, ebu_r128_s1, atsc_a85, streaming   ebu_r128
#   QUORLEN_IMAGE     Apptainer image built from deploy/container/Containerfile
#                     (unset: quorlen-cli is taken from PATH)
# A task that fails or is pre-empted can simply be run again: --skip-existing
# leaves the files it already delivered.
#
#SBATCH --job-name=quorlen-shards
#SBATCH --cpus-per-task=8
#SBATCH --mem=16G
#SBATCH --time=12:00:00
#SBATCH --output=quorlen-shard-%A_%a.log
set -euo pipefail

QUORLEN_DATA="${QUORLEN_DATA:-/shared/quorlen}"
QUORLEN_MANIFEST="${QUORLEN_MANIFEST:-$QUORLEN_DATA/manifest.txt}"
QUORLEN_OUT="${QUORLEN_OUT:-$QUORLEN_DATA/out}"
QUORLEN_RULE="${QUORLEN_RULE:-ebu_r128}"
SHARD="${SLURM_ARRAY_TASK_ID:?run as a job array: sbatch --array=1-N}"
SHARDS="${SLURM_ARRAY_TASK_COUNT:?run as a job array: sbatch --array=1-N}"
export QUORLEN_MANIFEST QUORLEN_OUT QUORLEN_RULE SHARD SHARDS

# quorlen-cli sizes its --jobs from the cores and memory Slurm gives the task.
if [ -n "${QUORLEN_IMAGE:-}" ]; then
  run() { apptainer exec --bind "$QUORLEN_DATA" "$QUORLEN_IMAGE" "$@"; }
else
  run() { "$@"; }
fi
run bash -c '
quorlen-cli process --manifest "$QUORLEN_MANIFEST" --shard "$SHARD/$SHARDS" -o "$QUORLEN_OUT" --rule "$QUORLEN_RULE" --skip-existing --report-json "$QUORLEN_OUT/reports/shard-$SHARD-of-$SHARDS.json"
'
