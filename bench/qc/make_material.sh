#!/usr/bin/env bash
# Makes the audit's material in DIR (default /tmp/qc_material): speech by
# espeak-ng in several voices, languages and speeds, over synthesised music
# beds and room noise, very quiet and clipped, with long pauses, DC offset,
# mono/stereo/5.1, 44.1/48/96 kHz, 16/24/32-float, MP3/AAC/FLAC/MP4, 1-3 s
# and 31 min long, and the EBU Tech 3341 tone. Nothing here is used by a test.
set -euo pipefail
DIR=${1:-/tmp/qc_material}
LONG=${QC_LONG:-1}
mkdir -p "$DIR/src" && cd "$DIR"
ff() { ffmpeg -v error -y "$@"; }

say() {  # name voice speed text
  espeak-ng -v "$2" -s "$3" -w "src/$1.wav" "$4"
}
say en_m en-us+m3 150 "Good evening. Tonight the council voted to close the old bridge for repairs, and drivers are asked to plan longer journeys. Sibilant sounds, such as this, pass the microphone. Stay with us."
say en_f en-gb+f4 175 "The weather will stay mild until Thursday, when a strong wind from the south brings heavy showers to the coast and snow on the hills."
say ru_f ru+f3 140 "Добрый вечер. Сегодня в студии мы обсуждаем новый бюджет города и его последствия для жителей."
say de_fast de+m5 240 "Die Sitzung des Stadtrats dauerte bis spät in die Nacht, und am Ende stimmte eine knappe Mehrheit für den Plan."
say fr_slow fr+m2 100 "Bonsoir. La situation reste calme dans la capitale."
say es_short es 170 "Hola."
say it_two it+f2 160 "Buonasera a tutti."

# Music bed: a triad with a beat of noise bursts (stereo, 48 kHz, as long as needed).
bed() {  # seconds out
  ff -f lavfi -i "aevalsrc=0.08*(sin(2*PI*220*t)+sin(2*PI*277.18*t)+sin(2*PI*329.63*t))*(0.6+0.4*sin(2*PI*0.25*t))|0.08*(sin(2*PI*220.5*t)+sin(2*PI*277.18*t)+sin(2*PI*329.63*t))*(0.6+0.4*cos(2*PI*0.25*t)):s=48000:d=$1" \
     -f lavfi -i "anoisesrc=c=white:a=0.5:r=48000:d=$1,highpass=f=2000,volume='if(lt(mod(t,0.5),0.06),1,0)':eval=frame,aformat=channel_layouts=stereo" \
     -filter_complex "[0][1]amix=inputs=2:normalize=0" -c:a pcm_f32le "$2"
}
pad() { ff -i "$1" -af "adelay=${2}s:all=1,apad=pad_dur=${3}" -ar 48000 -c:a pcm_f32le "$4"; }

# 1. male voice, mono 48 kHz 24-bit WAV
ff -i src/en_m.wav -af "adelay=500:all=1,apad=pad_dur=1" -ar 48000 -c:a pcm_s24le m01_en_male_mono48_s24.wav
# 2. female voice, 44.1 kHz stereo 16-bit
ff -i src/en_f.wav -af "adelay=300:all=1,apad=pad_dur=0.7" -ar 44100 -ac 2 -c:a pcm_s16le m02_en_female_st44_s16.wav
# 3. Russian voice over a music bed, stereo 48 kHz, MP3
pad src/ru_f.wav 1 2 src/ru_p.wav
D=$(ffprobe -v error -show_entries format=duration -of csv=p=0 src/ru_p.wav)
bed "$D" src/bed_ru.wav
ff -i src/ru_p.wav -i src/bed_ru.wav -filter_complex "[0]aformat=channel_layouts=stereo,volume=1.2[v];[v][1]amix=inputs=2:normalize=0:duration=first" -c:a libmp3lame -b:a 192k m03_ru_music_st48.mp3
# 4. German, fast, noisy room (pink noise and 50 Hz hum), 96 kHz 32-bit float
ff -i src/de_fast.wav -f lavfi -i "anoisesrc=c=pink:a=0.01:r=96000:d=30" -f lavfi -i "sine=f=50:r=96000:d=30" \
   -filter_complex "[0]aresample=96000,adelay=1000:all=1,apad=pad_dur=1.5[v];[2]volume=0.05[h];[v][1][h]amix=inputs=3:normalize=0:duration=first" -c:a pcm_f32le m04_de_fast_noisy_mono96_f32.wav
# 5. very quiet (about -50 LUFS), AAC in M4A, stereo 48 kHz
ff -i src/fr_slow.wav -af "adelay=700:all=1,apad=pad_dur=1,volume=-32dB" -ar 48000 -ac 2 -c:a aac -b:a 128k m05_fr_quiet_st48.m4a
# 6. very hot: gained +18 dB and hard clipped, FLAC 24-bit 48 kHz
ff -i src/en_f.wav -af "volume=18dB,alimiter=limit=1:level=false:attack=0.1:release=1,volume=3dB" -ar 48000 -c:a pcm_s24le src/hot.wav
ff -i src/hot.wav -c:a flac -sample_fmt s32 m06_en_hot_clipped_mono48.flac
# 7. long pauses: speech, 12 s of silence, speech; 48 kHz 16-bit mono
ff -i src/en_m.wav -i src/en_f.wav -filter_complex "[0]apad=pad_dur=12[a];[a][1]concat=n=2:v=0:a=1,aresample=48000" -c:a pcm_s16le m07_long_pauses_mono48_s16.wav
# 8. 5.1: the voice in the centre, the music bed in front and surrounds, 48 kHz 24-bit
pad src/en_m.wav 0.5 1 src/en_p.wav
D=$(ffprobe -v error -show_entries format=duration -of csv=p=0 src/en_p.wav)
bed "$D" src/bed_en.wav
ff -i src/en_p.wav -i src/bed_en.wav -filter_complex "[1]volume=0.5,channelsplit=channel_layout=stereo[l][r];[1]volume=0.3,channelsplit=channel_layout=stereo[ls][rs];[0]aformat=channel_layouts=mono[c];[1]pan=mono|c0=0.2*c0,lowpass=f=120[lfe];[l][r][c][lfe][ls][rs]join=inputs=6:channel_layout=5.1(side)" -c:a pcm_s24le m08_en_music_51_48_s24.wav
# 9. very short: 1.3 s and 2.5 s
ff -i src/es_short.wav -af "apad=whole_dur=1.3" -ar 48000 -c:a pcm_s24le m09_es_1s_mono48.wav
ff -i src/it_two.wav -af "adelay=200:all=1,apad=whole_dur=2.5" -ar 44100 -ac 2 -c:a pcm_s16le m10_it_2s_st44.wav
# 11. DC offset 0.1 full scale on a speech recording, 48 kHz 24-bit
ff -i src/ru_f.wav -af "aresample=48000,adelay=400:all=1,apad=pad_dur=0.5,dcshift=0.1" -c:a pcm_s24le m11_ru_dc_mono48_s24.wav
# 12. EBU Tech 3341 case 1: 1 kHz, -23 dBFS, stereo, 20 s
A=$(python3 -c "print(10**(-23/20))")
ff -f lavfi -i "aevalsrc=$A*sin(2*PI*1000*t)|$A*sin(2*PI*1000*t):s=48000:d=20" -c:a pcm_s24le m12_tone3341_1_st48_s24.wav
# 13. video: a test picture with the female voice over the bed, H.264 + AAC in MP4
pad src/en_f.wav 0.4 0.6 src/enf_p.wav
D=$(ffprobe -v error -show_entries format=duration -of csv=p=0 src/enf_p.wav)
bed "$D" src/bed_enf.wav
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$D" -i src/enf_p.wav -i src/bed_enf.wav \
   -filter_complex "[1]aformat=channel_layouts=stereo[v];[v][2]amix=inputs=2:normalize=0:duration=first[a]" -map 0:v -map "[a]" \
   -c:v libx264 -preset ultrafast -c:a aac -b:a 160k -shortest m13_video_h264_aac.mp4
# 14. long: 31 min of the voices in turn with pauses, 48 kHz 16-bit mono
if [ "$LONG" = 1 ]; then
  for f in en_m en_f de_fast fr_slow ru_f; do ff -i src/$f.wav -af "aresample=48000,apad=pad_dur=2" -c:a pcm_s16le src/l_$f.wav; done
  printf "file 'l_%s.wav'\n" en_m en_f de_fast fr_slow ru_f > src/one.txt
  ff -f concat -safe 0 -i src/one.txt -c copy src/one.wav
  ff -stream_loop -1 -i src/one.wav -t 1860 -c:a pcm_s16le m14_long31min_mono48_s16.wav
fi
# 15. a speech recording whose sibilance and 12 kHz content has strong inter-sample peaks, 44.1 kHz stereo float
ff -i src/en_m.wav -f lavfi -i "sine=f=11025:r=44100:d=20" -filter_complex "[0]aresample=44100,apad=pad_dur=1[v];[1]volume=0.15[t];[v][t]amix=inputs=2:normalize=0:duration=first,aformat=channel_layouts=stereo" -c:a pcm_f32le m15_en_fs4tone_st44_f32.wav
ls -la "$DIR"
