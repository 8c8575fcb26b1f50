// The views the speed and latency tabs share.
import "./measure.css";

export { HistoryUnreadNotice } from "./HistoryUnreadNotice";
export { MeasureBadge } from "./MeasureBadge";
export { MeasureHead } from "./MeasureHead";
export { MeasureNotice, type NoticeTone } from "./MeasureNotice";
export { MeasureTiles, type MeasureTileProps } from "./MeasureTile";
