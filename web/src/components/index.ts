// What more than one view is built from.
export { BetaBadge } from "./BetaBadge";
export { Field } from "./Field";
export { ForeignName, type ForeignNameProps } from "./ForeignName";
export { IconButton, type IconButtonProps } from "./IconButton";
export { NumberInput } from "./NumberInput";
export { CloseButton, Modal, ModalFrame } from "./ModalFrame";
export { Panel, type PanelAccent, type PanelCut, type PanelVariant } from "./Panel";
export { PingChart, cardPosition, chartPoints, chartRange, nearestIndex } from "./PingChart";
export { QrCodeImage } from "./QrCodeImage";
export { SettingsRow, SettingsSection, SwitchRow } from "./Settings";
export { Switch } from "./Switch";
export { Tile, type TileProps } from "./Tile";
export { FigureTable, type FigureTableProps } from "./FigureTable";
